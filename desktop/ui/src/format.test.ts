import { describe, expect, it } from "vitest";
import { agentLabel, clampCount, formatBytes, formatCount, formatDuration, formatTime, lastPathComponent } from "./format";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"], [-1, "0 B"], [NaN, "0 B"], [Infinity, "0 B"],
    [512, "512 B"], [1023, "1023 B"], [1024, "1.0 KB"], [1536, "1.5 KB"],
    [10239, "10.0 KB"], [10240, "10 KB"], [5 * 1024 ** 3, "5.0 GB"],
    [1024 ** 4, "1.0 TB"], [3 * 1024 ** 5, "3072 TB"],
  ])("%s gives %s", (n, text) => expect(formatBytes(n)).toBe(text));
});

describe("formatDuration", () => {
  it.each([
    [-1, "Not reported"], [NaN, "Not reported"], [Infinity, "Not reported"],
    [0, "0 sec"], [59.9, "59 sec"], [60, "1 min 0 sec"], [3600, "1 hr 0 min 0 sec"],
    [3725, "1 hr 2 min 5 sec"], [86400, "1 day 0 hr 0 min 0 sec"], [2 * 86400 + 61, "2 days 0 hr 1 min 1 sec"],
  ])("%s gives %s", (n, text) => expect(formatDuration(n)).toBe(text));
});

describe("counts, paths and labels", () => {
  it("clamps and groups counts", () => {
    expect([clampCount(-3), clampCount(NaN), clampCount(2.9), clampCount(1e300)]).toEqual([0, 0, 2, Number.MAX_SAFE_INTEGER]);
    expect(formatCount(1234567.8, "en-US")).toBe("1,234,567");
    expect(formatCount(1234, "de-DE")).toBe("1.234");
  });
  it.each([["/a/b/", "b"], ["/", "/"], ["", ""], ["plain", "plain"], ["/Users/me/Documents", "Documents"]])(
    "lastPathComponent(%j) is %j", (path, name) => expect(lastPathComponent(path)).toBe(name));
  it("formats times in the given locale and zone, and refuses garbage", () => {
    expect(formatTime("2026-03-04T15:07:00Z", "en-US", "UTC")).toBe("Mar 4, 3:07 PM");
    expect(formatTime("not a time", "en-US", "UTC")).toBe("Unknown time");
    expect(formatTime(null, "en-US", "UTC")).toBe("Unknown time");
  });
  it("labels an Agent by the end of its device id", () => {
    expect(agentLabel({ deviceId: "device-0123456789abcdef" })).toBe("Agent 89abcdef");
  });
});
