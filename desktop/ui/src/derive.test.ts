import { describe, expect, it } from "vitest";
import { cloudFormReady, contentProofComplete, intervalChoices, intervalLabel, parentPath, parseExclusions, passphraseReady, readinessAngle, verifiedSnapshotIds } from "./derive";
import type { Dashboard } from "./types";

function dash(sources: string[], snapshots: [string, string][], verification: Partial<Dashboard["lastVerification"]> | null): Dashboard {
  return {
    sources,
    snapshots: snapshots.map(([id, sourcePath]) => ({ id, sourcePath, endTime: "", fileCount: 1, totalSize: 1 })),
    lastVerification: verification === null ? null
      : { snapshotId: "", snapshotIds: [], filesChecked: 1, errorCount: 0, ...verification },
  } as unknown as Dashboard;
}

describe("content proof", () => {
  it.each([
    ["one folder, snapshotId alone counts", dash(["/a"], [["s1", "/a"]], { snapshotId: "s1" }), true, ["s1"]],
    ["two folders, empty list counts nothing", dash(["/a", "/b"], [["s2", "/b"], ["s1", "/a"]], { snapshotId: "s2" }), false, []],
    ["two folders, list covers the newest of each", dash(["/a", "/b"], [["s3", "/a"], ["s2", "/b"], ["s1", "/a"]], { snapshotIds: ["s3", "s2"] }), true, ["s3", "s2"]],
    ["an older point of one folder does not count", dash(["/a", "/b"], [["s3", "/a"], ["s2", "/b"], ["s1", "/a"]], { snapshotIds: ["s1", "s2"] }), false, ["s1", "s2"]],
    ["errors make it needed", dash(["/a"], [["s1", "/a"]], { snapshotId: "s1", errorCount: 1 }), false, ["s1"]],
    ["a folder without a point", dash(["/a", "/b"], [["s1", "/a"]], { snapshotIds: ["s1"] }), false, ["s1"]],
    ["no folders", dash([], [["s1", "/a"]], { snapshotIds: ["s1"] }), false, ["s1"]],
    ["no verification", dash(["/a"], [["s1", "/a"]], null), false, []],
  ])("%s", (_name, d, complete, ids) => {
    expect(contentProofComplete(d)).toBe(complete);
    expect(verifiedSnapshotIds(d)).toEqual(ids);
  });
});

describe("form rules", () => {
  it("splits exclusions at commas, trims and drops empty parts in order", () => {
    expect(parseExclusions(" a, ,b ,, c ")).toEqual(["a", "b", "c"]);
    expect(parseExclusions("")).toEqual([]);
  });
  it("counts passphrase length in code points", () => {
    expect(passphraseReady("/d", "x".repeat(11))).toBe(false);
    expect(passphraseReady("/d", "x".repeat(12))).toBe(true);
    expect(passphraseReady("", "x".repeat(12))).toBe(false);
    expect(passphraseReady("/d", "😀".repeat(11))).toBe(false); // 22 UTF-16 units, 11 characters
  });
  it("gates the cloud form on bucket, access key and an 8-character secret, untrimmed", () => {
    const form = { endpoint: "e", region: "", bucket: "b", prefix: "vyr/", accessKey: "k", secretAccessKey: "1234567" };
    expect(cloudFormReady(form)).toBe(false);
    expect(cloudFormReady({ ...form, secretAccessKey: "12345678" })).toBe(true);
    expect(cloudFormReady({ ...form, bucket: "   ", secretAccessKey: "12345678" })).toBe(true);
    expect(cloudFormReady({ ...form, accessKey: "", secretAccessKey: "12345678" })).toBe(false);
  });
  it("goes back one path part and draws the dial", () => {
    expect([parentPath("a/b/c"), parentPath("a"), parentPath("")]).toEqual(["a/b", "", ""]);
    expect([readinessAngle(0), readinessAngle(50), readinessAngle(100)]).toEqual(["0deg", "180deg", "360deg"]);
  });
});

describe("schedule interval", () => {
  it.each([
    [15, "15 minutes"], [60, "Hour"], [1440, "Day"], [10080, "Week"],
    [90, "90 minutes"], [16, "16 minutes"], [1, "1 minute"], [120, "2 hours"], [2880, "2 days"], [10079, "10079 minutes"], [0, "0 minutes"],
  ])("%i minutes read as %s", (minutes, label) => expect(intervalLabel(minutes)).toBe(label));

  it("offers a stored interval that is none of the choices in its place, once, and the seven otherwise", () => {
    expect(intervalChoices(60, 60).map(([m]) => m)).toEqual([15, 60, 240, 360, 720, 1440, 10080]);
    expect(intervalChoices(90, 90)).toContainEqual([90, "90 minutes"]);
    expect(intervalChoices(90, 90).map(([m]) => m)).toEqual([15, 60, 90, 240, 360, 720, 1440, 10080]);
    // The form moved to a choice: the stored value stays on offer.
    expect(intervalChoices(60, 90).map(([m]) => m)).toContain(90);
    expect(intervalChoices(60, NaN).length).toBe(7);
  });
});
