import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

// jsdom says "linux", where the pages spell shortcuts out; the page tests read the table's own
// signs, and the i18n tests cover the adaptation per user agent.
Object.defineProperty(window.navigator, "userAgent", {
  value: "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko) jsdom",
  configurable: true,
});

afterEach(() => {
  cleanup();
  localStorage.clear();
});
