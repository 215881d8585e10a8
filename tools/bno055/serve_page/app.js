// SPDX-License-Identifier: MIT
// The live view: readings and health arrive as Server-Sent Events from /events; actions
// are POST requests carrying the token from the page's address (#token=...).
"use strict";

const STALE_AFTER_MS = 1000;
const PLOT_SECONDS = 10;
const RAD_TO_DEG = 180 / Math.PI;

const token = new URLSearchParams(location.hash.slice(1)).get("token") || "";
const $ = (id) => document.getElementById(id);
const board = $("board");
const world = document.querySelector(".world");
const status = $("status");

let lastReadingAt = -Infinity;
const history = [];  // {t, accel: [x, y, z], gyro: [x, y, z] (°/s)}
let plotPending = false;

function degrees(rad) {
  return (rad * RAD_TO_DEG).toFixed(1) + "°";
}

// The quaternion turns body vectors into the world frame, east-north-up. The page draws
// the world seen from above with east to the right and north up the screen, so a world
// vector (e, n, u) is the CSS vector (e, -n, u); the board's own axes map the same way.
function cssMatrix(q) {
  const {w, x, y, z} = q;
  const r = [
    [1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
    [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
    [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)],
  ];
  const s = [1, -1, 1];
  const m = (i, j) => s[i] * s[j] * r[i][j];
  // matrix3d lists the columns one after the other.
  return `matrix3d(${m(0, 0)},${m(1, 0)},${m(2, 0)},0,${m(0, 1)},${m(1, 1)},${m(2, 1)},0,` +
         `${m(0, 2)},${m(1, 2)},${m(2, 2)},0,0,0,0,1)`;
}

function showOrientation(reading) {
  const q = reading.quat;
  board.style.transform = cssMatrix(q);
  Object.assign(board.dataset, {
    qw: q.w, qx: q.x, qy: q.y, qz: q.z,
    roll: reading.euler.roll, pitch: reading.euler.pitch, heading: reading.euler.heading,
    seq: reading.seq, t: reading.t,
  });
  $("roll").textContent = degrees(reading.euler.roll);
  $("pitch").textContent = degrees(reading.euler.pitch);
  $("heading").textContent = degrees(reading.euler.heading);
}

function showCalibration(calib) {
  for (const sensor of ["sys", "gyro", "accel", "mag"]) {
    const row = $("calib-" + sensor);
    const level = calib ? String(calib[sensor]) : "";
    row.dataset.level = level;
    row.querySelector(".value").textContent = calib ? level + "/3" : "–";
  }
}

function remember(reading) {
  const a = reading.accel;
  const g = reading.gyro;
  history.push({
    t: reading.t,
    accel: [a.x, a.y, a.z],
    gyro: [g.x * RAD_TO_DEG, g.y * RAD_TO_DEG, g.z * RAD_TO_DEG],
  });
  while (history.length && history[0].t < reading.t - PLOT_SECONDS) history.shift();
  if (!plotPending) {
    plotPending = true;
    requestAnimationFrame(() => {
      plotPending = false;
      plot($("plot-accel"), "accel");
      plot($("plot-gyro"), "gyro");
    });
  }
}

function plot(canvas, key) {
  const ctx = canvas.getContext("2d");
  const width = canvas.width;
  const height = canvas.height;
  ctx.clearRect(0, 0, width, height);
  if (history.length < 2) return;
  let span = 1;
  for (const entry of history) {
    for (const v of entry[key]) span = Math.max(span, Math.abs(v));
  }
  span *= 1.15;
  const end = history[history.length - 1].t;
  const xOf = (t) => width - ((end - t) / PLOT_SECONDS) * width;
  const yOf = (v) => height / 2 - (v / span) * (height / 2);
  ctx.strokeStyle = "#d0d5dd";
  ctx.beginPath();
  ctx.moveTo(0, height / 2);
  ctx.lineTo(width, height / 2);
  ctx.stroke();
  ctx.fillStyle = "#667085";
  ctx.font = "11px sans-serif";
  ctx.fillText("+" + span.toFixed(1), 4, 12);
  ctx.fillText("-" + span.toFixed(1), 4, height - 4);
  const colours = ["#d92d20", "#079455", "#1570ef"];
  for (let axis = 0; axis < 3; axis++) {
    ctx.strokeStyle = colours[axis];
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    history.forEach((entry, i) => {
      const x = xOf(entry.t);
      const y = yOf(entry[key][axis]);
      if (i === 0) ctx.moveTo(x, y); else ctx.lineTo(x, y);
    });
    ctx.stroke();
  }
}

// "yes (why)" while the field is not the Earth's: the heading follows it. Null (no
// reading yet, or a mode without the magnetometer) shows a dash.
function showMagnetic(disturbed, reason) {
  const cell = $("magnetic");
  if (disturbed === null || disturbed === undefined) {
    cell.textContent = "–";
  } else if (disturbed) {
    cell.textContent = `yes (${reason})`;
  } else {
    cell.textContent = reason ? `no (${reason})` : "no";
  }
  cell.dataset.value = String(disturbed);
  cell.classList.toggle("warning", disturbed === true);
}

function showHealth(health) {
  $("rate").textContent = health.rate.toFixed(1) + " Hz";
  $("failures").textContent = health.read_failures + health.write_failures;
  $("reconnections").textContent = health.reconnections;
  $("resets").textContent = health.resets;
  $("frozen").textContent = health.frozen_outputs;
  showMagnetic(health.magnetic_disturbance, health.magnetic_disturbance_reason);
  $("mode").textContent = health.mode || "–";
  $("placement").textContent = health.placement || "–";
  for (const [id, value] of Object.entries({
    rate: health.rate, failures: health.read_failures + health.write_failures,
    reconnections: health.reconnections, resets: health.resets,
    frozen: health.frozen_outputs,
  })) {
    $(id).dataset.value = value;
  }
}

function showFreshness() {
  const age = performance.now() - lastReadingAt;
  const stale = !(age < STALE_AFTER_MS);
  status.dataset.stale = String(stale);
  world.classList.toggle("stale", stale);
  if (!isFinite(lastReadingAt)) {
    status.textContent = "waiting for the first reading";
  } else {
    status.textContent = stale ? `stale: no reading for ${(age / 1000).toFixed(1)} s` : "live";
  }
}

const events = new EventSource("/events");
events.addEventListener("reading", (event) => {
  const reading = JSON.parse(event.data);
  lastReadingAt = performance.now();
  showOrientation(reading);
  showCalibration(reading.calib);
  $("temperature").textContent = reading.temp + " °C";
  remember(reading);
  showFreshness();
});
events.addEventListener("health", (event) => showHealth(JSON.parse(event.data)));
setInterval(showFreshness, 200);
showFreshness();

async function act(path, body, label) {
  const result = $("action-result");
  result.dataset.state = "busy";
  result.textContent = label + "…";
  try {
    const response = await fetch(path, {
      method: "POST",
      headers: {"X-Bno055-Token": token, "Content-Type": "text/plain"},
      body: body || "",
    });
    const answer = await response.json().catch(() => ({error: response.statusText}));
    result.dataset.state = response.ok ? "ok" : "error";
    result.dataset.status = response.status;
    result.textContent = response.ok ? answer.message : `${label}: ${answer.error}`;
  } catch (error) {
    result.dataset.state = "error";
    result.dataset.status = "0";
    result.textContent = `${label}: ${error}`;
  }
}

$("save-calibration").addEventListener("click",
  () => act("/api/calibration/save", "", "Saving the calibration"));
$("load-calibration").addEventListener("click",
  () => act("/api/calibration/load", "", "Loading the calibration"));
$("reset").addEventListener("click", () => {
  if (confirm("Reset the chip? It forgets its calibration.")) act("/api/reset", "", "Resetting");
});
$("set-mode").addEventListener("click",
  () => act("/api/mode", $("mode-choice").value, "Setting the mode"));
$("set-placement").addEventListener("click",
  () => act("/api/placement", $("placement-choice").value, "Setting the placement"));
