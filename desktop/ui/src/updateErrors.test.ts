import { describe, expect, it } from "vitest";
import { classifyUpdateError, releaseNotesMessage } from "./updateErrors";

const HOST = "updates.example.test";
const TIMEOUT = "The update server did not respond within 15 seconds. Your Internet connection or the server may be slow.";
const SERVER = "The update server is temporarily unavailable and returned a server error.";

describe("classifyUpdateError", () => {
  it.each([
    ["operation timed out while connecting", TIMEOUT], // time-out wins over the network rule
    ["DNS lookup failed", `The address ${HOST} could not be resolved. Check DNS and Internet connectivity.`],
    ["Name or service not known", `The address ${HOST} could not be resolved. Check DNS and Internet connectivity.`],
    ["invalid peer certificate", "VYR could not establish a trusted HTTPS connection to the update server. Check the Mac date, network inspection software, and certificate status."],
    ["network is offline", "The update server could not be reached over the network. Check the Internet connection, firewall, VPN, or proxy."],
    ["HTTP status 404", "The update server is reachable, but no compatible Apple Silicon release feed was found."],
    ["status 503 returned", SERVER],
    ["Service: 599", SERVER],
    ["code 5031 only", "The signed update check failed: code 5031 only"],
    ["got 499 back", "The signed update check failed: got 499 back"],
  ])("%j", (text, reason) => expect(classifyUpdateError(text, HOST)).toBe(reason));

  it("reads error objects and refuses other values", () => {
    expect(classifyUpdateError(new Error("request timeout"), HOST)).toBe(TIMEOUT);
    expect(classifyUpdateError({ message: "server said 500" }, HOST)).toBe(SERVER);
    expect(classifyUpdateError(42, HOST)).toBe("The signed update check failed: The update service returned an unknown error.");
  });

  it("collapses white space and cuts the fallback at 180", () => {
    const long = "bad\n\n  thing " + "x".repeat(400);
    const reason = classifyUpdateError(long, HOST);
    expect(reason.startsWith("The signed update check failed: bad thing x")).toBe(true);
    expect(reason.length).toBe("The signed update check failed: ".length + 180);
  });
});

describe("releaseNotesMessage", () => {
  it.each([
    [undefined, "A newer signed and verified VYR release is ready to download."],
    [null, "A newer signed and verified VYR release is ready to download."],
    ["", "A newer signed and verified VYR release is ready to download."],
    [" \n\t ", " "],
    ["Fixes:\n- one\n\n- two", "Fixes: - one - two"],
  ])("%j", (body, text) => expect(releaseNotesMessage(body)).toBe(text));
  it("cuts long notes to 500 characters", () => {
    expect(releaseNotesMessage("n".repeat(900))).toBe("n".repeat(500));
  });
});
