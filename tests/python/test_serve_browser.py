"""glimra serve in a real headless browser: the page as its user sees it and
as scripts drive it through window.glimra."""
import base64
import math
import os
import re
import shutil

import pytest

from serve_helpers import SCENE, Served, expected_png, read_bytes, scene_folder, write

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.common.exceptions import NoAlertPresentException  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.actions.wheel_input import ScrollOrigin  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
pytestmark = pytest.mark.skipif(
    CHROMIUM is None or CHROMEDRIVER is None,
    reason="needs Debian's chromium and chromium-driver (make py-test installs them)")

CAMERA_SCENE = SCENE + """camera {
  # where it stands
  position { x: 0 y: 0 z: 0 }
  look_at { x: 0 y: 0 z: -5 }
}
"""


@pytest.fixture(scope="module")
def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--window-size=1280,800"):
        options.add_argument(argument)
    service = webdriver.ChromeService(executable_path=CHROMEDRIVER)
    driver = webdriver.Chrome(service=service, options=options)
    yield driver
    driver.quit()


class Page:
    """The editor of a scene, open in the browser."""

    def __init__(self, driver, served):
        self.driver = driver
        self.served = served

    def open(self):
        self.driver.get(self.served.url)
        return self.wait()

    def wait(self, timeout=60):
        """lastRender() once the page has nothing left to render."""
        return WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(
            lambda d: d.execute_script(
                "const r = window.glimra && window.glimra.lastRender();"
                "return r && r.state !== 'rendering' ? r : null;"))

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def set_text(self, text):
        self.js("window.glimra.setText(arguments[0])", text)
        return self.wait()

    def save(self):
        """'saved', or the message of the refusal."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.glimra.save().then(() => done('saved'), e => done(e.message));")

    def element(self, id_):
        return self.driver.find_element(By.ID, id_)

    def picture_png(self):
        src = self.element("picture").get_attribute("src")
        return base64.b64decode(src.split(",", 1)[1])

    def leave(self):
        self.driver.get("about:blank")
        try:  # the page asks before leaving unsaved text
            self.driver.switch_to.alert.accept()
        except NoAlertPresentException:
            pass


@pytest.fixture
def page(browser, tmp_path):
    folder, scene = scene_folder(tmp_path)
    served = Served(scene)
    served.folder = folder
    served.scene = scene
    opened = Page(browser, served)
    yield opened
    opened.leave()
    served.stop()


def png_of(render):
    assert render["png"].startswith("data:image/png;base64,")
    return base64.b64decode(render["png"].split(",", 1)[1])


def test_the_page_shows_the_scene_and_its_picture(page):
    page.driver.get(page.served.url.split("?")[0])  # no token
    assert "Forbidden" in page.driver.find_element(By.TAG_NAME, "body").text

    render = page.open()
    assert render["state"] == "done" and render["error"] is None
    assert (render["width"], render["height"]) == (48, 32)
    assert png_of(render) == expected_png(SCENE, page.served.folder)
    assert page.picture_png() == png_of(render)
    assert "token" not in page.driver.current_url
    assert page.js("return window.glimra.getText()") == SCENE
    gutter = page.element("gutter").find_elements(By.TAG_NAME, "div")
    assert [g.text for g in gutter] == [str(n) for n in range(1, SCENE.count("\n") + 2)]
    assert page.element("file-name").text == "scene.textproto"
    assert "48 × 32" in page.element("info").text


def test_edits_render_exactly_what_glimrakit_renders(page):
    page.open()
    text = SCENE.replace("red_plastic", "glass") + 'obj { fname: "meshes/square.obj" }\n'
    render = page.set_text(text)
    assert render["state"] == "done"
    assert png_of(render) == expected_png(text, page.served.folder)
    assert page.picture_png() == png_of(render)

    # Typed in the text box, key by key.
    area = page.element("text")
    area.click()
    area.send_keys(Keys.CONTROL, Keys.END)
    area.send_keys("background_color { r: 10 g: 20 b: 30 }")
    typed = text + "background_color { r: 10 g: 20 b: 30 }"
    WebDriverWait(page.driver, 30).until(
        lambda d: d.execute_script("return window.glimra.getText()") == typed)
    render = page.wait()
    assert png_of(render) == expected_png(typed, page.served.folder)
    assert not page.element("unsaved").get_attribute("hidden")


@pytest.mark.parametrize("text,line,words", [
    (SCENE.replace("radius: 1", "radius: 1x"), 5, "Need space between number and identifier"),
    (SCENE + 'obj {\n  fname: "../outside.obj"\n}\n', 8, "outside the folder"),
    (SCENE + "camera { fov_degrees: 180 }\n", 7, "fov_degrees is 180"),
])
def test_errors_are_marked_at_their_line_and_keep_the_last_picture(
        page, text, line, words):
    good = page.open()
    render = page.set_text(text)
    assert render["state"] == "error"
    assert render["error"]["line"] == line and words in render["error"]["message"]
    assert render["png"] == good["png"] and page.picture_png() == png_of(good)
    marked = page.element("gutter").find_elements(By.CSS_SELECTOR, "div.error")
    assert [m.text for m in marked] == [str(line)]
    note = page.element("error-note")
    assert note.is_displayed() and words in note.text
    assert note.text.startswith("line %d, column " % line)

    fixed = page.set_text(SCENE)
    assert fixed["state"] == "done" and fixed["error"] is None
    assert not page.element("error-note").is_displayed()


def test_save_writes_the_file(page):
    page.open()
    text = SCENE.replace("intensity: 1.4", "intensity: 2")
    page.set_text(text)
    assert page.save() == "saved"
    assert read_bytes(page.served.scene) == text.encode()
    assert page.element("unsaved").get_attribute("hidden")

    # Ctrl-S in the text box.
    area = page.element("text")
    area.click()
    area.send_keys(Keys.CONTROL, Keys.END)
    area.send_keys("# saved by key\n")
    area.send_keys(Keys.CONTROL, "s")
    WebDriverWait(page.driver, 30).until(
        lambda d: read_bytes(page.served.scene) == (text + "# saved by key\n").encode())
    assert sorted(os.listdir(str(page.served.folder))) == ["meshes", "scene.textproto"]


def test_a_change_on_disk_is_never_overwritten(page):
    page.open()
    write(page.served.scene, SCENE + "# another editor\n")
    mine = SCENE + "# mine\n"
    page.set_text(mine)
    assert "changed on disk" in page.save()
    assert read_bytes(page.served.scene) == (SCENE + "# another editor\n").encode()
    assert page.element("conflict").is_displayed()

    page.element("conflict-overwrite").click()
    WebDriverWait(page.driver, 30).until(
        lambda d: read_bytes(page.served.scene) == mine.encode())
    assert not page.element("conflict").is_displayed()

    write(page.served.scene, SCENE + "# again\n")
    assert "changed on disk" in page.save()
    page.element("conflict-reload").click()
    assert page.js("return window.glimra.getText()") == SCENE + "# again\n"
    assert read_bytes(page.served.scene) == (SCENE + "# again\n").encode()
    assert page.save() == "saved"


def camera_position(text):
    match = re.search(r"position \{ x: (\S+) y: (\S+) z: (\S+) \}\n  look_at", text)
    return [float(v) for v in match.groups()]


def test_dragging_the_picture_orbits_the_camera_written_in_the_text(page):
    write(page.served.scene, CAMERA_SCENE)
    page.open()
    picture = page.element("picture")
    ActionChains(page.driver).move_to_element(picture).click_and_hold() \
        .move_by_offset(40, 0).move_by_offset(40, 0).release().perform()
    render = page.wait()
    text = page.js("return window.glimra.getText()")
    x, y, z = camera_position(text)
    assert x < -1 and y == 0  # round to the left, at the same height
    assert math.isclose(math.hypot(x, y, z + 5), 5, abs_tol=1e-3)
    assert "# where it stands" in text and "look_at { x: 0 y: 0 z: -5 }" in text
    assert png_of(render) == expected_png(text, page.served.folder)

    ActionChains(page.driver).scroll_from_origin(
        ScrollOrigin.from_element(picture), 0, 300).perform()
    WebDriverWait(page.driver, 30).until(
        lambda d: camera_position(d.execute_script("return window.glimra.getText()"))
        != [x, y, z])
    render = page.wait()
    text = page.js("return window.glimra.getText()")
    x2, y2, z2 = camera_position(text)
    assert math.hypot(x2, y2, z2 + 5) > 5.5  # the wheel moved it farther
    assert png_of(render) == expected_png(text, page.served.folder)
