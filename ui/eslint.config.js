import js from "@eslint/js";
import globals from "globals";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

const platformPattern = {
  regex: "(^|/)platform(/|$)",
  message: "Only src/api/ and src/frame/wiring.ts reach the platform module.",
};

export default tseslint.config(
  { ignores: ["node_modules"] },
  {
    files: ["**/*.{ts,tsx}"],
    extends: [js.configs.recommended, ...tseslint.configs.recommendedTypeChecked],
    languageOptions: {
      ecmaVersion: 2022,
      globals: { ...globals.browser },
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
    plugins: { "react-hooks": reactHooks },
    rules: {
      ...reactHooks.configs.recommended.rules,
      "@typescript-eslint/consistent-type-imports": ["error", { fixStyle: "inline-type-imports" }],
      "@typescript-eslint/no-floating-promises": "error",
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_" }],
    },
  },
  {
    // Tests and their fakes answer like the bridge does: async functions and plain-text
    // rejections, with mocked methods passed around unbound.
    files: ["src/**/*.test.{ts,tsx}", "src/test/**", "src/engine/fakeCore.ts"],
    rules: {
      "@typescript-eslint/require-await": "off",
      "@typescript-eslint/unbound-method": "off",
      "@typescript-eslint/only-throw-error": "off",
    },
  },
  {
    // Only the command wrappers and the wiring reach the bridge; everything else goes through them.
    files: ["src/**/*.{ts,tsx}"],
    ignores: ["src/api/**", "src/frame/wiring.ts", "src/platform/**"],
    rules: { "no-restricted-imports": ["error", { patterns: [platformPattern] }] },
  },
  {
    // The engine is plain TypeScript: views read it through one provider.
    files: ["src/engine/**/*.{ts,tsx}"],
    rules: {
      "no-restricted-imports": [
        "error",
        {
          patterns: [
            {
              group: ["react", "react-dom", "react/*", "react-dom/*"],
              message: "The engine has no React in it.",
            },
            // Repeated here: a later entry for the same rule replaces the earlier one.
            platformPattern,
          ],
        },
      ],
    },
  },
);
