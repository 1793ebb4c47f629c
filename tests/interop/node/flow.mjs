// A WebDAV client session through the "webdav" npm package.
//   node flow.mjs URL CA_FILE EXPECTED_DIR
// It talks to the server at URL (trusting CA_FILE) and writes into EXPECTED_DIR the tree
// that the hosted folder must hold afterwards, which the calling script compares.
import assert from "node:assert/strict";
import { randomBytes, createHash } from "node:crypto";
import fs from "node:fs";
import https from "node:https";
import path from "node:path";
import { Readable } from "node:stream";
import { createClient } from "webdav";

const [url, caFile, expectedDir] = process.argv.slice(2);
const client = createClient(url, {
  username: "editor",
  password: "s3cret",
  httpsAgent: new https.Agent({ ca: fs.readFileSync(caFile), keepAlive: true }),
});
const expected = new Map(); // hosted path -> content
const folders = new Set();

let step = "start";
async function run(name, fn) {
  step = name;
  await fn();
}

// rejects runs fn and requires a WebDAV error with the given status.
async function rejects(status, fn) {
  await assert.rejects(fn, (err) => {
    assert.equal(err.status, status, `${step}: want ${status}, got ${err.status} (${err.message})`);
    return true;
  });
}

const sha = (b) => createHash("sha256").update(b).digest("hex");
const small = Buffer.from("small text, ünïcode & <markup>\n");
const big = randomBytes(12 * 1024 * 1024 + 17);
const streamed = randomBytes(5 * 1024 * 1024);

try {
  await run("folders", async () => {
    await client.createDirectory("/proj");
    await client.createDirectory("/proj/a/b/c", { recursive: true });
    for (const f of ["proj", "proj/a", "proj/a/b", "proj/a/b/c"]) folders.add(f);
    assert.equal(await client.exists("/proj/a/b/c"), true);
    assert.equal(await client.exists("/proj/none"), false);
    await rejects(405, () => client.createDirectory("/proj"));
    await rejects(409, () => client.createDirectory("/proj/missing/child"));
  });

  await run("uploads", async () => {
    assert.equal(await client.putFileContents("/proj/small.txt", small), true);
    assert.equal(await client.putFileContents("/proj/a/big.bin", big), true);
    expected.set("proj/small.txt", small).set("proj/a/big.bin", big);
    // A stream of undeclared length goes out chunked.
    const body = Readable.from([streamed.subarray(0, 1 << 20), streamed.subarray(1 << 20)]);
    assert.equal(await client.putFileContents("/proj/a/b/streamed.bin", body, { contentLength: false }), true);
    expected.set("proj/a/b/streamed.bin", streamed);
    // overwrite false sends If-None-Match "*": an existing file stays.
    assert.equal(await client.putFileContents("/proj/small.txt", Buffer.from("other"), { overwrite: false }), false);
    await rejects(409, () => client.putFileContents("/proj/missing/x.txt", small));
  });

  await run("reads", async () => {
    const got = await client.getFileContents("/proj/a/big.bin");
    assert.equal(sha(Buffer.from(got)), sha(big));
    assert.equal(await client.getFileContents("/proj/small.txt", { format: "text" }), small.toString());
    const parts = [];
    for await (const chunk of client.createReadStream("/proj/a/big.bin", { range: { start: 1000, end: 70999 } }))
      parts.push(chunk);
    assert.equal(sha(Buffer.concat(parts)), sha(big.subarray(1000, 71000)));
    await rejects(404, () => client.getFileContents("/proj/none.bin"));
  });

  await run("stat and listing", async () => {
    const st = await client.stat("/proj/a/big.bin");
    assert.equal(st.type, "file");
    assert.equal(st.size, big.length);
    assert.match(st.etag ?? "", /^[0-9a-f]+$/);
    const dir = await client.stat("/proj/a");
    assert.equal(dir.type, "directory");
    const names = (await client.getDirectoryContents("/proj/a")).map((e) => `${e.type}:${e.basename}`).sort();
    assert.deepEqual(names, ["directory:b", "file:big.bin"]);
    // The client asks for the root as ".../dav" without the slash, and only "/dav/" and
    // what lies below it are WebDAV paths here.
    await rejects(400, () => client.getDirectoryContents("/"));
    // An infinite-depth PROPFIND is refused (RFC 4918 section 9.1, propfind-finite-depth).
    await rejects(403, () => client.getDirectoryContents("/proj", { deep: true }));
  });

  await run("copy and move", async () => {
    await client.copyFile("/proj/small.txt", "/proj/a/b/c/copy.txt");
    expected.set("proj/a/b/c/copy.txt", small);
    await client.copyFile("/proj/a/b", "/proj/b-copy");
    folders.add("proj/b-copy").add("proj/b-copy/c");
    expected.set("proj/b-copy/streamed.bin", streamed).set("proj/b-copy/c/copy.txt", small);
    await rejects(412, () => client.copyFile("/proj/small.txt", "/proj/a/b/c/copy.txt", { overwrite: false }));
    await client.moveFile("/proj/a/b/streamed.bin", "/proj/moved.bin");
    expected.delete("proj/a/b/streamed.bin");
    expected.set("proj/moved.bin", streamed);
    await rejects(409, () => client.moveFile("/proj/moved.bin", "/proj/missing/moved.bin"));
    await rejects(404, () => client.moveFile("/proj/none.bin", "/proj/x.bin"));
  });

  await run("locks", async () => {
    const lock = await client.lock("/proj/small.txt", { timeout: "Second-600" });
    assert.match(lock.token, /^opaquelocktoken:/);
    await rejects(423, () => client.putFileContents("/proj/small.txt", Buffer.from("intruder")));
    await rejects(423, () => client.deleteFile("/proj/small.txt"));
    const second = Buffer.from("written under the lock\n");
    await client.putFileContents("/proj/small.txt", second, { headers: { If: `(<${lock.token}>)` } });
    expected.set("proj/small.txt", second);
    // The client sends the token as given, and RFC 4918 section 10.5 wants a Coded-URL.
    await rejects(400, () => client.unlock("/proj/small.txt", lock.token));
    await client.unlock("/proj/small.txt", `<${lock.token}>`);
    await rejects(409, () => client.unlock("/proj/small.txt", `<${lock.token}>`));
  });

  await run("dead properties", async () => {
    const patch =
      '<?xml version="1.0"?><d:propertyupdate xmlns:d="DAV:" xmlns:t="urn:example:interop">' +
      "<d:set><d:prop><t:rating>4 &amp; up</t:rating></d:prop></d:set></d:propertyupdate>";
    const res = await client.customRequest("/proj/moved.bin", { method: "PROPPATCH", data: patch });
    assert.equal(res.status, 207);
    const find =
      '<?xml version="1.0"?><d:propfind xmlns:d="DAV:" xmlns:t="urn:example:interop">' +
      "<d:prop><t:rating/></d:prop></d:propfind>";
    const st = await client.stat("/proj/moved.bin", { details: true, data: find });
    assert.equal(String(st.data.props.rating), "4 & up");
    await client.copyFile("/proj/moved.bin", "/proj/moved-copy.bin");
    expected.set("proj/moved-copy.bin", streamed);
    const copied = await client.stat("/proj/moved-copy.bin", { details: true, data: find });
    assert.equal(String(copied.data.props.rating), "4 & up");
  });

  await run("deletes", async () => {
    await client.deleteFile("/proj/b-copy");
    folders.delete("proj/b-copy");
    folders.delete("proj/b-copy/c");
    expected.delete("proj/b-copy/streamed.bin");
    expected.delete("proj/b-copy/c/copy.txt");
    await rejects(404, () => client.deleteFile("/proj/b-copy"));
  });
} catch (err) {
  console.error(`FAIL in step "${step}":`, err.message ?? err);
  process.exit(1);
}

for (const f of folders) fs.mkdirSync(path.join(expectedDir, f), { recursive: true });
for (const [p, content] of expected) {
  fs.mkdirSync(path.dirname(path.join(expectedDir, p)), { recursive: true });
  fs.writeFileSync(path.join(expectedDir, p), content);
}
console.log("webdav client flow passed");
