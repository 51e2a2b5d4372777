import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// Where secrets are kept is a fact of the platform the page is built for;
// the desktop's own sentences come from the same rule on the native side.
const secretStore =
  process.env.VYR_SECRET_STORE ??
  (process.platform === "darwin" ? "macOS Keychain" : "the system keyring");
// The updater's endpoint host, named in the resolution failure reason.
const updateHost = process.env.VYR_UPDATE_HOST ?? "updates.vyr.example";

export default defineConfig({
  base: "/",
  plugins: [react()],
  define: {
    __VYR_SECRET_STORE__: JSON.stringify(secretStore),
    __VYR_UPDATE_HOST__: JSON.stringify(updateHost),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The content security policy allows no data: URIs and no inline script.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
  },
});
