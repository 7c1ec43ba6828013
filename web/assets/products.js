// The products screen.
import { el } from "./api.js";

export function show(root) {
  if (!root.firstChild) root.append(el("h2", {}, "products"));
}
