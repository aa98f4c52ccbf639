// The page's colours and fonts, in one place: the utility classes are generated from them, and the
// terminal emulator, which draws on a canvas and cannot read the style sheet, takes them from here.

// The eight tokens the views name (`bg-surface`, `text-muted`, `border-border/60`, …).
export const colors = {
  bg: "#0b0d12",
  fg: "#e8ebf0",
  surface: "#12161e",
  accent: "#3877f0",
  muted: "#8c96a5",
  border: "#282f3c",
  danger: "#f05a5a",
  success: "#3cc882",
} as const;

export const fonts = {
  sans: ["Inter", "system-ui", "sans-serif"],
  mono: ["JetBrains Mono", "ui-monospace", "monospace"],
} as const;

// The terminal's palette: the tokens where they fit, its own hues for the rest; the bright colours
// and the selection stay the emulator's.
export const terminalTheme = {
  background: colors.bg,
  foreground: colors.fg,
  cursor: colors.accent,
  black: colors.bg,
  red: colors.danger,
  green: colors.success,
  yellow: "#e6c84e",
  blue: "#5b8fd6",
  magenta: "#b97cd6",
  cyan: "#5bc6c0",
  white: colors.fg,
};
