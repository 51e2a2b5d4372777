import { defineConfig } from "vitest/config";
import type { Plugin } from "vite";
import react from "@vitejs/plugin-react";

// Where secrets are kept is a fact of the platform the page is built for;
// the desktop's own sentences come from the same rule on the native side.
const secretStore =
  process.env.VYR_SECRET_STORE ??
  (process.platform === "darwin" ? "macOS Keychain" : "the system keyring");
// The updater's endpoint host, named in the resolution failure reason.
const updateHost = process.env.VYR_UPDATE_HOST ?? "updates.vyr.example";

// The page's first two reads live in a chunk of their own that index.html
// also runs as an async script, ahead of the main one: they go out while the
// rest of the page is still arriving and being compiled, and their answers
// are usually in before React first draws. The main script imports the same
// chunk, which a document runs only once.
const FIRST_READS = "first-reads";

// The rest is cut where the engine can compile the pieces side by side:
// React's DOM renderer is most of the weight.
function chunkOf(id: string): string | undefined {
  if (/\/src\/(firstReads|ipc)\.ts$/.test(id)) return FIRST_READS;
  if (/\/node_modules\/(react-dom|scheduler)\//.test(id)) return "react-dom";
  if (/\/node_modules\//.test(id)) return "vendor";
  return undefined;
}

function firstReadsFirst(): Plugin {
  return {
    name: "vyr-first-reads-first",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        const chunk = Object.values(ctx.bundle ?? {}).find((c) => c.type === "chunk" && c.name === FIRST_READS);
        const main = html.indexOf('<script type="module"');
        if (!chunk || main < 0) throw new Error(`index.html: no ${FIRST_READS} chunk or no module script to run it before`);
        const tag = `<script type="module" async crossorigin src="/${chunk.fileName}"></script>\n    `;
        return html.slice(0, main) + tag + html.slice(main);
      },
    },
  };
}

// The style sheet goes into index.html itself (the policy allows inline
// styles, not inline script): the page needs it before its first frame, and
// as a file of its own it is one more request the first frame waits for.
function styleSheetInline(): Plugin {
  return {
    name: "vyr-style-sheet-inline",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        const bundle = ctx.bundle ?? {};
        for (const [fileName, asset] of Object.entries(bundle)) {
          if (asset.type !== "asset" || !fileName.endsWith(".css")) continue;
          const link = new RegExp(`<link rel="stylesheet"[^>]* href="/${fileName.replace(/[.]/g, "[.]")}">`);
          const css = String(asset.source);
          if (!link.test(html) || /<\/style/i.test(css)) throw new Error(`index.html: cannot put ${fileName} inline`);
          html = html.replace(link, () => `<style>${css}</style>`);
          delete bundle[fileName];
        }
        return html;
      },
    },
  };
}

export default defineConfig({
  base: "/",
  plugins: [react(), firstReadsFirst(), styleSheetInline()],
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
    // React's packages are CommonJS. Wrapped in functions (the default), the
    // engine pre-parses their bodies off the main thread and then parses them
    // again on it when they are first called; hoisted, they are parsed once.
    commonjsOptions: { strictRequires: "auto" },
    rollupOptions: { output: { manualChunks: chunkOf } },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
  },
});
