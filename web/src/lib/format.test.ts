import { describe, expect, it } from "vitest";
import { formatBytes, formatCpu, formatKb, roundHalfUp } from "./format";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [2304, "2.3 KB"],
    [1_048_575, "1024.0 KB"],
    [1_048_576, "1.0 MB"],
    [1024 * 1024 * 1024 - 1, "1024.0 MB"],
    [1024 * 1024 * 1024, "1.0 GB"],
    [5.25 * 1024 * 1024 * 1024, "5.3 GB"],
  ])("%d bytes read %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe("formatKb", () => {
  it.each([
    [0, "0 KB"],
    [1023, "1023 KB"],
    [1024, "1.0 MB"],
    [1536, "1.5 MB"],
    [1024 * 1.25 + 0, "1.3 MB"],
    [1_048_575, "1024.0 MB"],
    [1_048_576, "1.00 GB"],
    [1_048_576 * 1.125, "1.13 GB"],
  ])("%d KB read %s", (n, text) => {
    expect(formatKb(n)).toBe(text);
  });
});

describe("half-up rounding of the decimal form", () => {
  it.each([
    [0.15, 1, "0.2"],
    [2.25, 1, "2.3"],
    [1.005, 2, "1.01"],
    [12.34, 1, "12.3"],
    [99.95, 1, "100.0"],
    [1e-7, 1, "0.0"],
  ])("%f to %d digits is %s", (value, digits, text) => {
    expect(roundHalfUp(value, digits)).toBe(text);
  });

  it("shows an unmeasured CPU share as a dash and a measured one with a percent sign", () => {
    expect(formatCpu(null)).toBe("–");
    expect(formatCpu(0)).toBe("0.0%");
    expect(formatCpu(0.05)).toBe("0.1%");
    expect(formatCpu(250.25)).toBe("250.3%");
  });
});
