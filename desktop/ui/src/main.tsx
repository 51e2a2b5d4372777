import { firstReads } from "./firstReads";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { PageModel } from "./model";
import { RemoteModel } from "./remote";
import { Later } from "./later";
import { invoke } from "./ipc";
import "./styles.css";

const model = new PageModel({ invoke });
const remote = new RemoteModel(model, () => navigator.clipboard);
model.start(firstReads);
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App model={model} fleetDialog={<Later>{(d) => <d.FleetDialog model={model} remote={remote} />}</Later>}
      remoteSection={<Later>{(d) => <d.RemoteSection model={model} remote={remote} />}</Later>} />
  </StrictMode>,
);
