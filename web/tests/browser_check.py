#!/usr/bin/env python3
"""The page in headless Chromium (Debian's chromium and chromedriver through selenium): the sample
portrait and Chromium's fake camera are scanned in the page's worker, the view canvas is read back
and compared with the native tool's output for the same frame, a refused cascade shows its error,
and a screenshot is saved.

usage: browser_check.py --site build-web --tool build/quorvane --cascades /usr/share/opencv4
                       --frame PNG --screenshot OUT.png [--measure]
"""
import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    print("missing: python3-selenium (scripts/install-deps web)")
    sys.exit(1 if os.environ.get("QUORVANE_REQUIRE_PEERS") == "1" else 77)

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = {"passed": 0, "failed": 0}


def check(name, ok, detail=""):
    if ok:
        RESULTS["passed"] += 1
        print(f"ok   {name}")
    else:
        RESULTS["failed"] += 1
        print(f"FAIL {name}: {detail}")


def start_server(site, isolate):
    server = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "..", "serve.py"), "--dir", site, "--port", "0", "--quiet"]
        + (["--isolate"] if isolate else []), stdout=subprocess.PIPE, text=True)
    line = server.stdout.readline()
    if "http://" not in line:
        server.kill()
        raise RuntimeError(f"the server did not start: {line!r}")
    return server, line.split()[-1]


def start_browser(profile, camera_fps, allow_camera=True):
    options = webdriver.ChromeOptions()
    options.binary_location = os.environ.get("QUORVANE_CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ["--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--use-fake-device-for-media-stream=fps={camera_fps}",
                 "--use-fake-ui-for-media-stream" if allow_camera else "--deny-permission-prompts",
                 "--window-size=1400,1500", f"--user-data-dir={profile}"]:
        options.add_argument(flag)
    # Chromium will not start as root with its sandbox; users who are not root keep it.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver_path = os.environ.get("QUORVANE_CHROMEDRIVER") or shutil.which("chromedriver") or "/usr/bin/chromedriver"
    driver = webdriver.Chrome(service=Service(driver_path), options=options)
    driver.set_script_timeout(60)
    return driver


def wait_for(driver, script, timeout=30, what="the page"):
    end = time.time() + timeout
    while time.time() < end:
        value = driver.execute_script(script)
        if value:
            return value
        time.sleep(0.05)
    raise TimeoutError(f"{what} did not get there in {timeout} s: {script}")


# Reads the scanned frame and the view canvas in one script, so both belong to the same scan.
READ_BACK = """
const q = window.quorvane, s = q.state.lastScan;
const c = document.getElementById('view');
const img = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
const b64 = (u8) => { let t = ''; for (let i = 0; i < u8.length; i += 0x8000)
  t += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000)); return btoa(t); };
return {width: s.width, height: s.height, options: s.options, scans: q.state.scans,
        frame: b64(s.frame), canvas: b64(new Uint8Array(img.buffer)), grouped: s.grouped};
"""


def rgba_to_rgb(data):
    out = bytearray(len(data) // 4 * 3)
    out[0::3] = data[0::4]
    out[1::3] = data[1::4]
    out[2::3] = data[2::4]
    return bytes(out)


def native(tool, cascade, rgb, width, height, options, overlay=None):
    args = [tool, "stream", "--cascade", cascade, "--size", f"{width}x{height}", "--quiet", "--jobs", "1"]
    if overlay is not None:
        args += ["--overlay", repr(overlay)]
    args += ["--mode", options["mode"], "--view", options["view"], "--palette", options["palette"],
             "--min-face-factor", str(options["minFaceFactor"])]
    if options["mode"] == "detector":
        args += ["--scale-factor", repr(float(options["scaleFactor"]))]
    if options.get("colourScale") == "zero":
        args.append("--zero-centre")
    return subprocess.run(args, input=rgb, capture_output=True, check=True).stdout


def compare_canvas(name, driver, tool, cascade, overlay=None):
    got = driver.execute_script(READ_BACK)
    frame = rgba_to_rgb(base64.b64decode(got["frame"]))
    canvas = rgba_to_rgb(base64.b64decode(got["canvas"]))
    want = native(tool, cascade, frame, got["width"], got["height"], got["options"], overlay)
    diff = next((i for i in range(min(len(canvas), len(want))) if canvas[i] != want[i]), -1)
    check(f"{name}: the view canvas equals the native output for the scanned frame",
          len(canvas) == len(want) and diff < 0,
          f"{len(canvas)} vs {len(want)} bytes, first difference at byte {diff}")
    return got, frame


def tool_can_explain(tool):
    return subprocess.run([tool, "explain", "--help"], capture_output=True).returncode == 0


# Clicks on the portrait: off the face, with the smallest window size, and on the face, where a
# window that passed every stage is traced.
TRACE_CLICKS = [("a window on the shoulder", (150, 400)), ("the face's detection", None)]


def check_traces(driver, tool, cascade, frame_path, grouped):
    opts = driver.execute_script("return window.quorvane.state.lastScan.options")
    for name, at in TRACE_CLICKS:
        if at is None:
            b = grouped[0]
            at = (b["x"] + b["width"] // 2, b["y"] + b["height"] // 2)
        driver.execute_script("window.quorvane.state.lastTrace = null;"
                              "window.quorvane.traceAt(arguments[0], arguments[1])", *at)
        got = wait_for(driver, "return window.quorvane.state.lastTrace", what="the trace")
        box = got["box"]
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "trace.json")
            subprocess.run([tool, "explain", "--cascade", cascade, "--quiet", "--nearest",
                            "--mode", opts["mode"], "--min-face-factor", str(opts["minFaceFactor"]),
                            "--scale-factor", repr(float(opts["scaleFactor"])),
                            "--box", f"{box['x']},{box['y']},{box['width']},{box['height']}",
                            "--json", out, frame_path], check=True, capture_output=True)
            with open(out) as f:
                want = json.load(f)
        page = got["trace"]
        b = page["window"]["box"]
        check(f"trace of {name}: the native tool traces the same window",
              [b["x"], b["y"], b["width"], b["height"]] == want["window"]["box"],
              f"{b} != {want['window']['box']}")
        # The tool writes numbers with 9 significant digits (null when not finite).
        def nine(v):
            return float(f"{v:.9g}") if v is not None and abs(v) != float("inf") else None
        page_stages = [(nine(st["sum"]), nine(st["threshold"]), st["passed"]) for st in page["stages"]]
        want_stages = [(st["sum"], st["threshold"], st["passed"]) for st in want["stages"]]
        check(f"trace of {name}: every stage's sum, threshold and verdict equal the native trace",
              page_stages == want_stages, f"page {page_stages[:3]}… native {want_stages[:3]}…")
        page_values = [[nine(n["value"]) for n in st["nodes"]] for st in page["stages"]]
        want_values = [[n["value"] for n in st["nodes"]] for st in want["stages"]]
        check(f"trace of {name}: every feature value equals the native trace", page_values == want_values)
        check(f"trace of {name}: the same weak classifiers fire",
              [[n["fired"] for n in st["nodes"]] for st in page["stages"]] ==
              [[n["fired"] for n in st["nodes"]] for st in want["stages"]])
        summary = driver.find_element(By.ID, "trace-summary").text
        passed = sum(st["passed"] for st in want["stages"])
        check(f"trace of {name}: the panel shows it", f"passed {passed} of" in summary, summary)
        if name == "the face's detection":
            check("a click on the face traces a window that passed every stage",
                  all(st["passed"] for st in want["stages"]), summary)


def scan_with(driver, changes):
    before = driver.execute_script("return window.quorvane.state.scans")
    driver.execute_script("window.quorvane.set(arguments[0])", changes)
    wait_for(driver, f"return window.quorvane.state.scans > {before} && !window.quorvane.state.busy",
             what="the rescan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--site", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--cascades", required=True)
    parser.add_argument("--frame", required=True)
    parser.add_argument("--screenshot", required=True)
    parser.add_argument("--measure", action="store_true", help="also report the camera's frames per second")
    parser.add_argument("--camera-fps", type=int, default=30, help="the fake camera's frame rate")
    args = parser.parse_args()
    cascade = os.path.join(args.cascades, "haarcascades", "haarcascade_frontalface_default.xml")

    with open(os.path.join(args.site, "build.json")) as f:
        threads = json.load(f)["threads"]
    server, url = start_server(args.site, threads)
    profile = tempfile.mkdtemp(prefix="quorvane-chromium-")
    driver = None
    try:
        driver = start_browser(profile, args.camera_fps)
        driver.get(url)
        driver.execute_async_script("window.quorvane.ready.then(arguments[0], (e) => arguments[0](String(e)))")
        engine = driver.find_element(By.ID, "engine").text
        check("the module loaded", "SIMD128" in engine and ("threads" in engine) == threads, engine)

        # The sample portrait: the page's frame is the file's own pixels, and each view equals native.
        scan_with(driver, {"mode": "detector", "view": "heat", "layout": "side"})
        got, frame = compare_canvas("portrait, detector view", driver, args.tool, cascade)
        sys.path.insert(0, HERE)
        from png_rgb import read_png_rgb
        check("the page scans the portrait's own samples (no colour management)",
              frame == read_png_rgb(args.frame)[2])
        check("the portrait's face is found", len(got["grouped"]) == 1, json.dumps(got["grouped"]))
        for changes in ({"mode": "heatmap", "palette": "viridis"},
                        {"mode": "detector", "view": "depth", "palette": "plasma"},
                        {"mode": "detector", "view": "heat", "colourScale": "zero", "palette": "nipy_spectral"}):
            scan_with(driver, changes)
            compare_canvas(f"portrait, {json.dumps(changes)}", driver, args.tool, cascade)
        # Near misses: the windows that ran at least N stages, as the tool's --near-misses N
        # records them.
        if tool_can_explain(args.tool):
            scan_with(driver, {"near": True, "nearDepth": 15})
            page_near = driver.execute_script("return window.quorvane.state.lastScan.near")
            scan_with(driver, {"near": False})
            with tempfile.TemporaryDirectory() as tmp:
                out = os.path.join(tmp, "windows.json")
                subprocess.run([args.tool, "render", "--cascade", cascade, "--quiet", "--mode", "detector",
                                "--near-misses", "15", "--windows", out, args.frame,
                                "-o", os.path.join(tmp, "near.png")], check=True, capture_output=True)
                with open(out) as f:
                    want_near = json.load(f)
            check("near misses: the windows of at least 15 stages, as the tool records them",
                  [[w["x"], w["y"], w["width"], w["height"], w["depth"]] for w in page_near] ==
                  [w["box"] + [w["depth"]] for w in want_near],
                  f"{len(page_near)} windows, natively {len(want_near)}")

        # Blended over the frame as the tool's --overlay blends.
        scan_with(driver, {"layout": "blend", "alpha": 0.6, "colourScale": "frame", "palette": "plasma"})
        compare_canvas("portrait, detector view blended at 0.6", driver, args.tool, cascade, overlay=0.6)
        scan_with(driver, {"mode": "detector", "view": "heat", "layout": "side"})
        can_trace = driver.execute_script("return window.quorvane.state.canTrace")
        if tool_can_explain(args.tool):
            check("the page can trace windows, as the native library can", can_trace)
            if can_trace:
                check_traces(driver, args.tool, cascade, args.frame, got["grouped"])
        else:
            check("without the trace API the page says so on a click", not can_trace)
        driver.save_screenshot(args.screenshot)

        # A cascade in OpenCV's old layout is refused with the library's reason, visibly.
        driver.execute_script("""const s = document.getElementById('cascade');
            s.value = 'haarcascade_licence_plate_rus_16stages.xml'; s.dispatchEvent(new Event('change'));""")
        banner = wait_for(driver, "const e = document.getElementById('error'); return !e.hidden && e.innerText",
                          what="the error banner")
        check("a refused cascade shows why", "old cascade layout" in banner, banner)
        check("the page keeps the cascade it had",
              driver.execute_script("return document.getElementById('cascade').value") ==
              "haarcascade_frontalface_default.xml")

        # A broken cascade of the user's own (cut short) fails with the reader's reason.
        driver.execute_script("document.getElementById('error').hidden = true")
        with tempfile.TemporaryDirectory() as tmp:
            broken = os.path.join(tmp, "broken_cascade.xml")
            with open(cascade, "rb") as src, open(broken, "wb") as dst:
                dst.write(src.read(3000))
            driver.find_element(By.ID, "cascade-file").send_keys(broken)
            banner = wait_for(driver, "const e = document.getElementById('error'); return !e.hidden && e.innerText",
                              what="the error banner")
        check("a broken cascade file shows why", "broken_cascade.xml" in banner and "XML" in banner, banner)

        # A good cascade of the user's own is used, and can be chosen again from the list.
        with tempfile.TemporaryDirectory() as tmp:
            own = os.path.join(tmp, "my_eyes.xml")
            shutil.copy(os.path.join(args.cascades, "haarcascades", "haarcascade_eye.xml"), own)
            driver.find_element(By.ID, "cascade-file").send_keys(own)
            wait_for(driver, "return window.quorvane.state.cascade === 'my_eyes.xml'", what="the own cascade")
        for name in ("haarcascade_frontalface_default.xml", "my_eyes.xml", "haarcascade_frontalface_default.xml"):
            driver.execute_script("""const s = document.getElementById('cascade');
                s.value = arguments[0]; s.dispatchEvent(new Event('change'));""", name)
            wait_for(driver, f"return window.quorvane.state.cascade === '{name}'", what=name)
            if name == "my_eyes.xml":
                info = driver.find_element(By.ID, "cascade-info").text
                check("a cascade of the user's own can be chosen again", "24 stages, 20 × 20" in info, info)

        # Chromium's fake camera at 640 x 480 in detector mode.
        driver.execute_script("window.quorvane.useCamera()")
        wait_for(driver, "return window.quorvane.state.source === 'camera' && window.quorvane.state.shown.length > 3",
                 what="the camera")
        got, _ = compare_canvas("camera frame, detector view", driver, args.tool, cascade)
        check("the camera gives 640 x 480 frames", (got["width"], got["height"]) == (640, 480),
              f"{got['width']} x {got['height']}")
        if args.measure:
            time.sleep(6)
            fps = driver.execute_script("return window.quorvane.fps()")
            ms = driver.execute_script("return window.quorvane.state.lastScan.ms")
            print(f"camera 640 x 480, detector mode, factor 4: {fps:.1f} frames/s, last scan {ms:.1f} ms")

        # A camera the user refuses (a browser that answers every prompt with no): the page
        # says so and keeps its frame.
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
        driver = start_browser(profile, args.camera_fps, allow_camera=False)
        # This time with the portable module, as browsers without SIMD128 get it.
        driver.get(url + "?portable")
        driver.execute_async_script("window.quorvane.ready.then(arguments[0], (e) => arguments[0](String(e)))")
        engine = driver.find_element(By.ID, "engine").text
        check("the portable module loads where asked", "portable" in engine, engine)
        compare_canvas("portrait, detector view, portable module", driver, args.tool, cascade)
        driver.execute_script("window.quorvane.useCamera()")
        banner = wait_for(driver, "const e = document.getElementById('error'); return !e.hidden && e.innerText",
                          what="the error banner")
        check("a refused camera shows why", "camera was refused" in banner, banner)
        check("the page keeps its frame after a refused camera",
              driver.execute_script("return window.quorvane.state.source") == "sample")
    finally:
        if driver is not None:
            driver.quit()
        server.terminate()
        server.wait()
        shutil.rmtree(profile, ignore_errors=True)
    print(f"{RESULTS['passed']} passed, {RESULTS['failed']} failed")
    return 0 if RESULTS["failed"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
