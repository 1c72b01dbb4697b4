// The page script as the build serves it: the parts that
// node/assets/ui/parts.txt names, in its order, one after another, with the
// release origin put in where given.
import { readFileSync } from "node:fs";
import vm from "node:vm";

const PARTS = new URL("../../assets/ui/", import.meta.url);

export function uiScriptSource(releaseOrigin) {
  const names = readFileSync(new URL("parts.txt", PARTS), "utf8").split("\n").filter((line) => line && !line.startsWith("#"));
  const source = names.map((name) => readFileSync(new URL(name, PARTS), "utf8")).join("");
  return releaseOrigin === undefined ? source : source.replace("@OZRA_RELEASE_ORIGIN@", releaseOrigin);
}

// What the script exports under Node.js: its pure helpers and constants.
export function loadUiScript(releaseOrigin) {
  const scriptModule = { exports: {} };
  vm.runInThisContext("(function (module) {\n" + uiScriptSource(releaseOrigin) + "\n})")(scriptModule);
  return scriptModule.exports;
}
