// Size and percentage texts of the local panels. Every decimal is rounded half up on the value's
// own decimal form, so 0.15 shows as 0.2 although its binary double lies just below.

export function roundHalfUp(value: number, digits: number): string {
  if (!Number.isFinite(value)) return String(value);
  const [mantissa, exponent = "0"] = String(value).split("e");
  const shifted = Math.round(Number(`${mantissa}e${Number(exponent) + digits}`));
  const [m, e = "0"] = String(shifted).split("e");
  return Number(`${m}e${Number(e) - digits}`).toFixed(digits);
}

const KIB = 1024;
const MIB = 1024 * 1024;
const GIB = 1024 * 1024 * 1024;

export function formatBytes(n: number): string {
  if (n < KIB) return `${n} B`;
  if (n < MIB) return `${roundHalfUp(n / KIB, 1)} KB`;
  if (n < GIB) return `${roundHalfUp(n / MIB, 1)} MB`;
  return `${roundHalfUp(n / GIB, 1)} GB`;
}

export function formatKb(n: number): string {
  if (n < KIB) return `${n} KB`;
  if (n < MIB) return `${roundHalfUp(n / KIB, 1)} MB`;
  return `${roundHalfUp(n / MIB, 2)} GB`;
}

// A CPU share that the desktop side could not measure arrives as null.
export function formatCpu(cpu: number | null): string {
  return cpu === null ? "–" : `${roundHalfUp(cpu, 1)}%`;
}
