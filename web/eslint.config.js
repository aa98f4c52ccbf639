// The page's house rules, checked by `npm test`: the rules of hooks, and the two doors to the
// outside kept in their modules.
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";

const onlyServiceApi = "Only src/lib/serviceApi.ts talks to the service.";
const onlyDesktopBridge = "Only src/lib/desktopBridge.ts touches the bridge object.";

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**"] },
  {
    files: ["**/*.{ts,tsx,js,mjs}"],
    languageOptions: { parser: tseslint.parser, ecmaVersion: "latest", sourceType: "module" },
    plugins: { "react-hooks": reactHooks },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
    },
  },
  {
    files: ["src/**/*.{ts,tsx}"],
    ignores: ["src/**/*.test.{ts,tsx}", "src/test/**"],
    rules: {
      "no-restricted-globals": ["error", { name: "fetch", message: onlyServiceApi }],
      "no-restricted-properties": [
        "error",
        ...["window", "globalThis", "self"].map((object) => ({ object, property: "fetch", message: onlyServiceApi })),
      ],
      "no-restricted-syntax": [
        "error",
        { selector: "Identifier[name='__VELMORA__']", message: onlyDesktopBridge },
        { selector: "Literal[value='__VELMORA__']", message: onlyDesktopBridge },
      ],
    },
  },
  { files: ["src/lib/serviceApi.ts"], rules: { "no-restricted-globals": "off", "no-restricted-properties": "off" } },
  { files: ["src/lib/desktopBridge.ts"], rules: { "no-restricted-syntax": "off" } },
);
