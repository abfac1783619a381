"""Takes the README's picture of glimra serve: the showcase scene open in the
editor, in headless Chromium (Debian's chromium and chromium-driver, and
selenium), written to docs/serve.png.

Usage: python tools/serve_screenshot.py [OUT.png]
"""
import os
import shutil
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.support.ui import WebDriverWait

from glimrakit.serve import Editor, serve_in_thread

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main() -> None:
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "docs", "serve.png")
    with tempfile.TemporaryDirectory() as folder:
        # A copy, so that nothing in examples/ can change; the duck is read
        # from the repository's obj/ beside it.
        os.makedirs(os.path.join(folder, "examples"))
        os.makedirs(os.path.join(folder, "obj"))
        scene = os.path.join(folder, "examples", "showcase.textproto")
        shutil.copy(os.path.join(REPO, "examples", "showcase.textproto"), scene)
        shutil.copy(os.path.join(REPO, "obj", "duck.obj"), os.path.join(folder, "obj"))
        editor = Editor(scene, root=folder)
        serve_in_thread(editor)
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium") or "chromium"
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                         "--hide-scrollbars", "--window-size=1360,760"):
            options.add_argument(argument)
        service = webdriver.ChromeService(
            executable_path=shutil.which("chromedriver") or "chromedriver")
        driver = webdriver.Chrome(service=service, options=options)
        try:
            driver.get(editor.url)
            WebDriverWait(driver, 120).until(lambda d: d.execute_script(
                "const r = window.glimra && window.glimra.lastRender();"
                "return r && r.state === 'done';"))
            driver.save_screenshot(out)
        finally:
            driver.quit()
            editor.shutdown()
            editor.close()
    print(out)


if __name__ == "__main__":
    main()
