import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../../styles.css";
import { DiagPage } from "./DiagPage";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <DiagPage />
  </StrictMode>,
);
