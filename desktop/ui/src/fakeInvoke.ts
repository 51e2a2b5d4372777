// A bridge for unit tests: each command answers from a handler, and every
// call is recorded with its arguments.
import type { Invoke } from "./ipc";

export type Handler = (args: Record<string, unknown>) => unknown;

export function fakeInvoke(handlers: Record<string, Handler>) {
  const calls: [string, Record<string, unknown>][] = [];
  const invoke: Invoke = async (cmd, args = {}) => {
    calls.push([cmd, args as Record<string, unknown>]);
    const handler = handlers[cmd];
    if (!handler) throw `Command ${cmd} not found`;
    return handler(args as Record<string, unknown>);
  };
  const count = (cmd: string) => calls.filter(([c]) => c === cmd).length;
  const args = (cmd: string) => calls.filter(([c]) => c === cmd).map(([, a]) => a);
  return { invoke, calls, count, args };
}
