// The status page: everything inline, so that it works where nothing else can be reached. It asks
// for status.json once a second and redraws its table; what is failing is decided by the program
// ("failing" in the JSON), the page only shows it.
#include "cli/status/status_texts.h"

namespace brannoc::cli {

// Returns a view of a string literal, which lives as long as the program, so callers may keep it.
// In the page, refresh fetches the status, show builds all the rows and swaps them in together,
// and the next fetch is set only once this one has succeeded or failed, so requests never overlap
// however slow the answer. After a failure the table keeps its last rows and only the state line
// turns to "lost"; the next good answer clears that. The address "status.json" is relative, so it
// has to be served beside the page.
std::string_view StatusPage() {
  // The raw string runs to the closing mark with its html delimiter, so quotes and backslashes in
  // the page need no escapes. The names the script reads, such as interval_ms, must match the
  // JSON. A null interval_ms with a message means a replay, which plots lateness; without one the
  // line only answers and the cell stays empty. Texts go in by textContent, so a line's name is
  // never read as markup. In plot, errors of 2 and -4 scale to 4 and land at heights 10 and 34 of
  // 36; the least scale of 0.001 avoids dividing by zero.
  return R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Brannoc lines</title>
<style>
  body { font: 14px/1.4 system-ui, sans-serif; margin: 1.2em; color: #1b1f24; background: #fafafa; }
  h1 { font-size: 1.25em; margin: 0 0 .2em; }
  #state { color: #57606a; margin-bottom: .8em; }
  #state.lost { color: #b42318; font-weight: 600; }
  table { border-collapse: collapse; width: 100%; background: #fff; }
  th, td { text-align: left; padding: .35em .6em; border-bottom: 1px solid #d8dee4; vertical-align: top; }
  th { background: #eef1f4; font-weight: 600; }
  td.n { text-align: right; font-variant-numeric: tabular-nums; }
  tr.failing td { background: #fde2e1; }
  tr.failing td.name::before { content: "\25CF  "; color: #b42318; }
  tr.ok td.name::before { content: "\25CF  "; color: #1a7f37; }
  .words { max-width: 32em; }
  .age { color: #57606a; white-space: nowrap; }
  svg { display: block; }
  svg .zero { stroke: #afb8c1; stroke-width: 1; }
  svg .trace { fill: none; stroke: #0969da; stroke-width: 1.5; }
</style>
</head>
<body>
<h1>Brannoc lines</h1>
<div id="state">waiting for the first status&hellip;</div>
<table>
  <thead><tr><th>Line</th><th>Port</th><th>Settings</th><th>Sent</th><th>Skipped</th><th>Failed</th>
  <th>Last outcome</th><th>Period error (last 60)</th></tr></thead>
  <tbody id="lines"></tbody>
</table>
<script>
"use strict";
const W = 180, H = 36;

function cell(row, text, cls) {
  const td = document.createElement("td");
  td.textContent = text;
  if (cls) td.className = cls;
  row.appendChild(td);
  return td;
}

// The period errors (or a replay's lateness) as a line around zero, scaled to the largest of them;
// its title says the largest between `before` and `after`, or `none` when there are none.
function plot(errors, before, after, none) {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("width", W);
  svg.setAttribute("height", H);
  const zero = document.createElementNS(ns, "line");
  zero.setAttribute("class", "zero");
  zero.setAttribute("x1", 0); zero.setAttribute("x2", W);
  zero.setAttribute("y1", H / 2); zero.setAttribute("y2", H / 2);
  svg.appendChild(zero);
  const title = document.createElementNS(ns, "title");
  if (errors.length > 0) {
    const largest = Math.max(0.001, ...errors.map(Math.abs));
    const points = errors.map((e, i) =>
      (errors.length === 1 ? 0 : i * W / (errors.length - 1)).toFixed(1) + "," +
      (H / 2 - e / largest * (H / 2 - 2)).toFixed(1));
    const trace = document.createElementNS(ns, "polyline");
    trace.setAttribute("class", "trace");
    trace.setAttribute("points", points.join(" "));
    svg.appendChild(trace);
    title.textContent = before + largest.toFixed(3) + after;
  } else {
    title.textContent = none;
  }
  svg.appendChild(title);
  return svg;
}

function show(status) {
  const body = document.getElementById("lines");
  const rows = [];
  for (const line of status.lines) {
    const row = document.createElement("tr");
    row.className = line.failing ? "failing" : "ok";
    row.dataset.line = line.name;
    cell(row, line.name, "name");
    cell(row, line.port);
    const does = [];
    if (line.answers) does.push("answers by " + line.answers.rules + ": " + line.answers.requests +
      " requests, " + line.answers.unmatched + " unmatched" +
      (line.answers.reply_failures ? ", " + line.answers.reply_failures + " replies failed" : ""));
    if (line.message) does.push(line.message +
      (line.interval_ms === null ? ", at the capture's offsets" : ", every " + line.interval_ms + " ms"));
    cell(row, line.baud + " " + line.frame + ", " + does.join("; "));
    cell(row, line.sent, "n sent");
    cell(row, line.skipped, "n skipped");
    cell(row, line.failed, "n failed");
    const last = cell(row, line.last ? line.last.time + " " + line.last.words : "no tick yet", "words");
    if (line.last) {
      const age = document.createElement("div");
      age.className = "age";
      age.textContent = line.last.age_s.toFixed(1) + " s ago" +
        (line.last_sent_age_s === null ? ", nothing sent yet" :
         line.last_sent_age_s > line.last.age_s ? ", last sent " + line.last_sent_age_s.toFixed(1) + " s ago" : "");
      last.appendChild(age);
      last.title = line.recent.map(r => r.time + " " + r.words).join("\n");
    }
    cell(row, "").appendChild(line.interval_ms === null && !line.message ? document.createTextNode("") :
      line.interval_ms === null ?
      plot(line.lateness_ms, "late by at most ", " ms", "no messages yet") :
      plot(line.period_errors_ms, "largest ", " ms either way", "no periods yet"));
    rows.push(row);
  }
  body.replaceChildren(...rows);
  const state = document.getElementById("state");
  state.className = "";
  state.textContent = status.program + " " + status.version + ", " + status.lines.length +
    " lines, as of " + status.time;
}

async function refresh() {
  try {
    const answer = await fetch("status.json", {cache: "no-store"});
    if (!answer.ok) throw new Error("status " + answer.status);
    show(await answer.json());
  } catch (error) {
    const state = document.getElementById("state");
    state.className = "lost";
    state.textContent = "no answer from the rig (" + error.message + "); trying again every second";
  } finally {
    setTimeout(refresh, 1000);
  }
}
refresh();
</script>
</body>
</html>
)html";
}

}  // namespace brannoc::cli
