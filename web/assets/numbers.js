// Number fields as the operator typed them. The browser's own number inputs hand the page ""
// for "abc" or "1e999" and read "1,5" as 15, so a typo would save as "the default" or as
// another value: every number field here is a text field read by these rules instead, and a
// value that breaks them is refused beside the field before anything is sent.

const DECIMAL = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;
const WHOLE = /^[+-]?\d+$/;

// A bound as an operator reads it: 0.0001, not 1e-4.
function bound(v) {
  return Math.abs(v) >= 1e-6 && Math.abs(v) < 1e15 ? String(Number(v.toPrecision(12))) : String(v);
}

function rangeText(min, max) {
  const lo = typeof min === "number", hi = typeof max === "number";
  if (lo && hi) return ` from ${bound(min)} to ${bound(max)}`;
  if (lo) return ` of at least ${bound(min)}`;
  if (hi) return ` of at most ${bound(max)}`;
  return "";
}

// Reads `text` as a number. rules: {whole (only digits, no sign unless min < 0), min, max,
// empty (the value an empty field stands for; undefined: an empty field is refused)}.
// Returns {value} or {error} (the operator's words, without the field's name).
export function readNumber(text, rules = {}) {
  const t = String(text ?? "").trim();
  if (t === "") {
    if ("empty" in rules) return { value: rules.empty };
    return { error: "enter a number" };
  }
  const what = (rules.whole ? "a whole number" : "a number") + rangeText(rules.min, rules.max);
  if (/^[+-]?\d*,\d+$/.test(t)) return { error: `use a point for decimals (${t.replace(",", ".")}), not a comma` };
  if (rules.whole ? !WHOLE.test(t) : !DECIMAL.test(t)) return { error: `must be ${what}, not '${t}'` };
  const n = Number(t);
  if (!Number.isFinite(n)) return { error: `must be ${what}, not '${t}' (too large)` };
  if (rules.whole && !Number.isSafeInteger(n)) return { error: `must be ${what}, not '${t}' (too large)` };
  if ((typeof rules.min === "number" && n < rules.min) || (typeof rules.max === "number" && n > rules.max))
    return { error: `must be ${what}, not ${t}` };
  return { value: n };
}

// A field's value refused: the field is marked and the error names it (label or data-label).
export class FieldError extends Error {
  constructor(node, message) {
    super(message);
    this.node = node;
  }
}

// The field's number under `rules`, or throws FieldError naming the field.
export function numberField(node, rules, name) {
  const r = readNumber(node.value, rules);
  if ("error" in r) throw new FieldError(node, `${name ?? node.dataset.label ?? node.id}: ${r.error}`);
  return r.value;
}
