import { firstReads } from "./firstReads";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { PageModel } from "./model";
import { RemoteModel } from "./remote";
import { FleetDialog } from "./Fleet";
import { RemoteSection } from "./RemoteSection";
import { invoke } from "./ipc";
import "./styles.css";

const model = new PageModel({ invoke });
const remote = new RemoteModel(model, () => navigator.clipboard);
model.start(firstReads);
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App model={model} fleetDialog={<FleetDialog model={model} remote={remote} />}
      remoteSection={<RemoteSection model={model} remote={remote} />} />
  </StrictMode>,
);
