// The page's first two reads. index.html runs this small module as a script
// of its own, ahead of the rest of the page, so both requests are answered
// while the large script is still being compiled and run; the model then
// takes these answers instead of asking again.
import { invoke } from "./ipc";

function sent(read: Promise<unknown>): Promise<unknown> {
  // The model attaches its own handlers later; until then a failure is not
  // an unhandled rejection.
  read.catch(() => undefined);
  return read;
}

export interface FirstReads {
  dashboard: Promise<unknown>;
  version: Promise<unknown>;
}

export const firstReads: FirstReads = {
  dashboard: sent(invoke("get_dashboard")),
  version: sent(invoke("plugin:app|version")),
};
