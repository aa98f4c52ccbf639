import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { showFontsWhenLoaded } from "./lib/fonts";
import "./index.css";

showFontsWhenLoaded(document.querySelector<HTMLLinkElement>("link[data-fonts]"));

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
