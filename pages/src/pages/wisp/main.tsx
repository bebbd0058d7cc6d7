import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../../styles.css";
import { WispPage } from "./WispPage";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <WispPage />
  </StrictMode>,
);
