import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../../styles.css";
import { AnswerPage } from "./AnswerPage";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <AnswerPage />
  </StrictMode>,
);
