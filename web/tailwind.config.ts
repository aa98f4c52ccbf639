import type { Config } from "tailwindcss";
import { colors, fonts } from "./src/theme";

// A family name with a blank is quoted in the style sheet.
const family = (names: readonly string[]) => names.map((name) => (name.includes(" ") ? `"${name}"` : name));

export default {
  content: ["./index.html", "./src/**/*.{ts,tsx}"],
  theme: {
    extend: {
      colors,
      // Inline code in answers, a little smaller than the text around it.
      fontSize: { code: "0.92em" },
      fontFamily: { sans: family(fonts.sans), mono: family(fonts.mono) },
    },
  },
  plugins: [],
} satisfies Config;
