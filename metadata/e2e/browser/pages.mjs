// The metadata service's pages in headless Chromium, driven by playwright-core:
// the API description viewer and the GraphQL page, each opened at every base
// URL given (the service's own port, the router's "/metadata"). Prints one
// line per check and exits 1 when any fails.
//
//   node pages.mjs '{"playwright": DIR, "chromium": PATH, "token": T,
//                    "bases": ["http://127.0.0.1:P", ...], "package": NAME}'
import { createRequire } from "node:module";

const config = JSON.parse(process.argv[2]);
const { chromium } = createRequire(import.meta.url)(config.playwright);
const limit = 30000;
let failures = 0;

// `promise`, or a failure once the limit has passed.
function within(promise) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no answer within ${limit} ms`)), limit);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

function check(what, ok, detail = "") {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}${ok || !detail ? "" : ": " + detail}`);
  if (!ok) failures++;
}

// A page that records what it asks of other origins and its script errors.
async function open(context, url) {
  const page = await context.newPage();
  const origin = new URL(url).origin;
  page.elsewhere = [];
  page.errors = [];
  page.on("request", (r) => {
    if (!r.url().startsWith(origin + "/") && !r.url().startsWith("data:")) page.elsewhere.push(r.url());
  });
  page.on("pageerror", (e) => page.errors.push(String(e)));
  // Files that failed to load, but the icon a browser asks for by itself
  // (the API's answers are checked where they are asked for).
  page.on("response", (r) => {
    if (r.status() >= 400 && r.request().method() === "GET" && new URL(r.url()).pathname !== "/favicon.ico") {
      page.errors.push(`${r.status()} ${r.url()}`);
    }
  });
  return page;
}

async function viewer(context, base) {
  const page = await open(context, base);
  await page.goto(base + "/api-docs/");
  const ping = "#operations-System-ping";
  await page.waitForSelector(ping, { timeout: limit });
  check(`${base} viewer: loads the description`,
        !(await page.content()).includes("Failed to load API definition"));
  check(`${base} viewer: shows the title`, (await page.textContent(".info .title")).includes("Metadata API"));
  check(`${base} viewer: lists the support bundle`,
        (await page.$("#operations-System-supportBundle")) !== null);

  // A route without a token, then one with it through "Authorize".
  const status = async (op) => {
    await page.click(`${op} .opblock-summary`);
    await page.click(`${op} .try-out__btn`);
    await page.click(`${op} .execute`);
    const cell = await page.waitForSelector(`${op} .live-responses-table tr.response .response-col_status`,
                                            { timeout: limit });
    return (await cell.textContent()).trim();
  };
  check(`${base} viewer: tries the ping`, (await status(ping)) === "200");
  await page.click(".auth-wrapper .authorize");
  await page.fill(".auth-container input", "Bearer " + config.token);
  await page.click(".auth-btn-wrapper .authorize");
  await page.click(".auth-btn-wrapper .btn-done");
  const count = await status("#operations-Stats-countPackages");
  check(`${base} viewer: tries the package count with the token`, count === "200", count);
  check(`${base} viewer: asks nothing of other origins`, page.elsewhere.length === 0, page.elsewhere.join(" "));
  check(`${base} viewer: no script error`, page.errors.length === 0, page.errors.join(" "));
  await page.close();
}

async function graphiql(context, base) {
  const page = await open(context, base);
  const prompts = [];
  const posts = [];
  let started = 0;
  page.on("request", (r) => {
    if (r.method() === "POST") started++;
  });
  page.on("dialog", async (d) => {
    prompts.push({ message: d.message(), postsBefore: started });
    await d.accept(config.token);
  });
  let waiter = null;
  // The next POST once answered.
  const nextPost = () => new Promise((resolve) => { waiter = resolve; });
  page.on("requestfinished", async (r) => {
    if (r.method() !== "POST") return;
    const answer = await r.response();
    const post = { url: r.url(), auth: r.headers()["authorization"], status: answer ? answer.status() : 0,
                   body: r.postData(), answer: answer ? (await answer.text()).slice(0, 300) : "" };
    posts.push(post);
    if (waiter) waiter(post);
    waiter = null;
  });
  const schema = nextPost();
  await page.goto(base + "/api/v1/query/graphiql");
  await page.waitForSelector(".graphiql-container", { timeout: limit });
  check(`${base} graphiql: asks for the token first`,
        prompts.length === 1 && prompts[0].message === "Please provide JWT authentication" &&
        prompts[0].postsBefore === 0, JSON.stringify(prompts));
  // The schema: its request carries the token, and the docs show the root.
  await page.click(".docExplorerShow");
  await page.waitForSelector(".doc-explorer-contents .type-name", { timeout: limit });
  const first = await within(schema);
  check(`${base} graphiql: fetches the schema beside the page`, first.url === base + "/api/v1/query", first.url);
  check(`${base} graphiql: with the token`, first.auth === "Bearer " + config.token && first.status === 200,
        JSON.stringify(first));
  check(`${base} graphiql: shows the schema`,
        (await page.textContent(".doc-explorer-contents")).includes("Query"));

  // A query put into the editor and run.
  await page.click(".query-editor .CodeMirror");
  await page.keyboard.press("Control+A");
  await page.keyboard.press("Backspace");
  // As pasted: typed brackets would be closed by the editor.
  const query = `{ packages(filter: {name: "${config.package}"}) { edges { node { name } } } }`;
  await page.keyboard.insertText(query);
  // The editor hands its text on after a pause: run until the query sent is
  // this one, within the limit.
  const deadline = Date.now() + limit;
  let sent = false;
  while (!sent && Date.now() < deadline) {
    const answered = nextPost();
    await page.click(".execute-button");
    sent = JSON.parse((await within(answered)).body || "{}").query === query;
  }
  const ran = sent && await page.waitForFunction(
      (name) => document.querySelector(".result-window").textContent.includes(name), config.package,
      { timeout: limit }).then(() => true, () => false);
  const last = posts[posts.length - 1] || {};
  check(`${base} graphiql: runs a query`, ran && last.status === 200, JSON.stringify(last));
  check(`${base} graphiql: asks nothing of other origins`, page.elsewhere.length === 0, page.elsewhere.join(" "));
  check(`${base} graphiql: no script error`, page.errors.length === 0, page.errors.join(" "));
  await page.close();
}

// The flags this machine needs for a headless Chromium; playwright makes a
// new empty profile and turns the sandbox off itself.
const browser = await chromium.launch({
  executablePath: config.chromium,
  headless: true,
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
try {
  for (const base of config.bases) {
    const context = await browser.newContext();
    for (const run of [viewer, graphiql]) {
      try {
        await run(context, base);
      } catch (e) {
        check(`${base} ${run.name}`, false, String(e));
        for (const page of context.pages()) {
          console.log(`     script errors: ${page.errors.join(" | ")}; requests elsewhere: ${page.elsewhere.join(" ")}`);
          console.log(`     page text: ${(await page.textContent("body")).slice(0, 300)}`);
          await page.close();
        }
      }
    }
    await context.close();
  }
} finally {
  await browser.close();
}
console.log(failures === 0 ? "all pages work" : `${failures} checks failed`);
process.exit(failures === 0 ? 0 : 1);
