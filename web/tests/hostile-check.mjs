// What an answer's rendering may hold, checked in the test runner's DOM and in the browser alike.
// Self-contained, so the browser tests can hand its source to the page.
export function hostileFindings(root) {
  const allowedTags = new Set(["DIV", "P", "UL", "LI", "CODE", "STRONG", "EM", "A", "PRE", "SPAN", "BUTTON"]);
  const allowedAttributes = new Set(["class", "href", "target", "rel", "type"]);
  const findings = [];
  for (const el of root.querySelectorAll("*")) {
    // The copy button's icons are the only drawings.
    if (el.closest("svg.lucide")) continue;
    if (!allowedTags.has(el.tagName)) findings.push(`element ${el.tagName.toLowerCase()}`);
    for (const name of el.getAttributeNames()) {
      if (!allowedAttributes.has(name)) findings.push(`attribute ${name} on ${el.tagName.toLowerCase()}`);
    }
    if (el.tagName === "A") {
      const href = el.getAttribute("href") ?? "";
      if (!/^https?:\/\//.test(href)) findings.push(`href ${href}`);
      if (el.getAttribute("target") !== "_blank" || el.getAttribute("rel") !== "noreferrer")
        findings.push(`link without target _blank and rel noreferrer`);
    }
  }
  return findings;
}
