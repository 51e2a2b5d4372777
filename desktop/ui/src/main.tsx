import { firstReads } from "./firstReads";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { PageModel } from "./model";
import { invoke } from "./ipc";
import "./styles.css";

const model = new PageModel({ invoke });
model.start(firstReads);
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App model={model} />
  </StrictMode>,
);
