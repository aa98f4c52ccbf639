/** @type {import('tailwindcss').Config} */
export default {
  content: ["./index.html", "./src/**/*.{ts,tsx}"],
  theme: {
    extend: {
      colors: {
        bg: "#0b0d12",
        fg: "#e8ebf0",
        surface: "#12161e",
        accent: "#3877f0",
        muted: "#8c96a5",
        border: "#282f3c",
        danger: "#f05a5a",
        success: "#3cc882",
      },
      // Inline code in answers, a little smaller than the text around it.
      fontSize: { code: "0.92em" },
      fontFamily: {
        sans: ["Inter", "system-ui", "sans-serif"],
        mono: ['"JetBrains Mono"', "ui-monospace", "monospace"],
      },
    },
  },
  plugins: [],
};
