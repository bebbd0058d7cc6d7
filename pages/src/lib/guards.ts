/** True for any non-null object, arrays included: a payload whose fields may then be read. */
export function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null;
}
