#!/usr/bin/python3
"""Draws the application's icon, logo, button symbols and button faces and writes its help project.

Usage: make_assets.py OUTDIR
Everything is drawn here from shapes and strokes (no fonts, no outside pictures), so the
output is the same on every machine. The help project (VORLIK.hhp with its pages) is
compiled to VORLIK.chm by the build with chmcmd.
"""
import math
import os
import sys

from PIL import Image, ImageDraw

NAVY = (14, 27, 86)
SEA = (32, 96, 160)
ORANGE = (240, 120, 24)
WHITE = (240, 244, 255)

# Stroke letters on a 4 x 6 grid: each letter is a list of polylines.
LETTERS = {
    "V": [[(0, 0), (2, 6), (4, 0)]],
    "O": [[(1, 0), (3, 0), (4, 1), (4, 5), (3, 6), (1, 6), (0, 5), (0, 1), (1, 0)]],
    "R": [[(0, 6), (0, 0), (3, 0), (4, 1), (4, 2), (3, 3), (0, 3)], [(2, 3), (4, 6)]],
    "L": [[(0, 0), (0, 6), (4, 6)]],
    "I": [[(2, 0), (2, 6)], [(1, 0), (3, 0)], [(1, 6), (3, 6)]],
    "K": [[(0, 0), (0, 6)], [(4, 0), (0, 3), (4, 6)]],
}


def draw_word(draw, word, x, y, cell, width, colour):
    for ch in word:
        for line in LETTERS[ch]:
            draw.line([(x + px * cell, y + py * cell) for px, py in line], fill=colour,
                      width=width, joint="curve")
        x += 6 * cell


def buoy(size):
    """A sonobuoy afloat: hull, antenna and two radio arcs."""
    s = size * 4  # drawn large, then reduced for smooth edges
    img = Image.new("RGBA", (s, s), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.ellipse((0, 0, s - 1, s - 1), fill=NAVY + (255,))
    d.rectangle((0, int(s * 0.70), s, s), fill=SEA + (255,))
    mask = Image.new("L", (s, s), 0)
    ImageDraw.Draw(mask).ellipse((0, 0, s - 1, s - 1), fill=255)
    img.putalpha(mask)
    d = ImageDraw.Draw(img)
    d.rounded_rectangle((s * 0.40, s * 0.45, s * 0.60, s * 0.82), radius=s * 0.05,
                        fill=ORANGE + (255,))
    d.line((s * 0.5, s * 0.45, s * 0.5, s * 0.16), fill=WHITE + (255,), width=max(2, s // 24))
    for r in (0.14, 0.24):
        box = (s * (0.5 - r), s * (0.22 - r), s * (0.5 + r), s * (0.22 + r))
        d.arc(box, 300, 360, fill=WHITE + (255,), width=max(2, s // 28))
        d.arc(box, 180, 240, fill=WHITE + (255,), width=max(2, s // 28))
    return img.resize((size, size), Image.LANCZOS)


def write_icon(path):
    sizes = [16, 24, 32, 48, 64]
    big = buoy(256)
    big.save(path, format="ICO", sizes=[(n, n) for n in sizes],
             append_images=[buoy(n) for n in sizes])


def write_logo(path):
    """The word mark beside the buoy, white on black, as a 24-bit bitmap (the toolkit's logo
    control blends it between the panel face and the logo colour)."""
    w, h = 240, 48
    img = Image.new("RGB", (w, h), (0, 0, 0))
    icon = buoy(44)
    img.paste(icon.convert("L").convert("RGB"), (2, 2), icon)
    draw_word(ImageDraw.Draw(img), "VORLIK", 56, 9, 5, 4, (255, 255, 255))
    img.save(path, format="BMP")


def write_symbol(path, kind, size=16):
    """Button symbols: white strokes on black (the button tints them)."""
    s = size * 4
    img = Image.new("L", (s, s), 0)
    d = ImageDraw.Draw(img)
    w = s // 8
    if kind == "power":
        d.arc((s * 0.15, s * 0.18, s * 0.85, s * 0.88), 300, 240, fill=255, width=w)
        d.line((s / 2, s * 0.06, s / 2, s * 0.50), fill=255, width=w)
    elif kind == "record":
        d.ellipse((s * 0.18, s * 0.18, s * 0.82, s * 0.82), fill=255)
    elif kind == "play":
        d.polygon([(s * 0.25, s * 0.15), (s * 0.85, s * 0.5), (s * 0.25, s * 0.85)], fill=255)
    elif kind == "stop":
        d.rectangle((s * 0.22, s * 0.22, s * 0.78, s * 0.78), fill=255)
    elif kind == "pause":
        d.rectangle((s * 0.22, s * 0.18, s * 0.42, s * 0.82), fill=255)
        d.rectangle((s * 0.58, s * 0.18, s * 0.78, s * 0.82), fill=255)
    elif kind == "loop":
        d.arc((s * 0.12, s * 0.2, s * 0.88, s * 0.8), 200, 160, fill=255, width=w)
        d.polygon([(s * 0.02, s * 0.42), (s * 0.30, s * 0.42), (s * 0.16, s * 0.62)], fill=255)
    img.resize((size, size), Image.LANCZOS).convert("RGB").save(path, format="BMP")


def write_button(path, kind, width=15, height=15):
    """Faces of the recording panel's square buttons: a white shape on black, 24 bits per pixel.
    Black is the transparent key (the top-left pixel); the grey edges become the face's alpha, so
    the button tints the shape with its own colours."""
    k = 8  # drawn large, then reduced for smooth edges
    w, h = width * k, height * k
    img = Image.new("L", (w, h), 0)
    d = ImageDraw.Draw(img)
    if kind == "play":
        d.polygon([(w * 0.22, h * 0.12), (w * 0.86, h * 0.5), (w * 0.22, h * 0.88)], fill=255)
    elif kind == "record":
        d.ellipse((w * 0.14, h * 0.14, w * 0.86, h * 0.86), fill=255)
    elif kind == "loop":
        # An open ring with an arrow head at its gap: play round again.
        line = max(2, w // 9)
        d.arc((w * 0.10, h * 0.14, w * 0.90, h * 0.86), 40, 330, fill=255, width=line)
        d.polygon([(w * 0.60, h * 0.02), (w * 0.98, h * 0.24), (w * 0.62, h * 0.44)], fill=255)
    elif kind == "options":
        # Three sliders: the options under the panel.
        line = max(2, h // 10)
        for row, knob in ((0.22, 0.30), (0.50, 0.68), (0.78, 0.44)):
            d.line((w * 0.06, h * row, w * 0.94, h * row), fill=255, width=line)
            d.rectangle((w * (knob - 0.10), h * (row - 0.12), w * (knob + 0.10), h * (row + 0.12)),
                        fill=255)
    img.resize((width, height), Image.LANCZOS).convert("RGB").save(path, format="BMP")


HELP_PAGES = [
    ("index.html", "VORLIK Sonobuoy", """
<p>VORLIK receives up to 99 sonobuoy channels at once, shows their activity, lets you listen to
one channel, records and plays back, and streams any channel over the network as RTP.</p>
<ul>
<li><a href="startup.html">Start-up and demo mode</a></li>
<li><a href="panels.html">Receiver, monitor and activity panels</a></li>
<li><a href="streaming.html">RTP streaming</a></li>
<li><a href="recording.html">Recording and playback</a></li>
<li><a href="settings.html">Settings</a></li>
<li><a href="bit.html">Built-in test</a></li>
<li><a href="messages.html">Messages</a></li>
</ul>"""),
    ("startup.html", "Start-up and demo mode", """
<p>At start VORLIK loads its libraries and looks for receivers. With one receiver it opens it at
once; with several it lets you pick one.</p>
<p>When no receiver is found VORLIK asks what to do: <b>Try again</b> looks once more (plug the
receiver in or power it first), <b>Run in demo mode</b> opens a simulated receiver whose
channels carry a 136 MHz signal frequency-modulated with a 1 kHz tone, and <b>Cancel</b> ends
the application. In demo mode the window title ends with <i>DEMO</i>.</p>"""),
    ("panels.html", "Receiver, monitor and activity panels", """
<p><b>Power</b> switches the receiver on and off; the attenuator and preamplifier set its front
end.</p>
<p>The activity panel shows one bar per channel: the taller the bar, the stronger the signal.
Click a bar to tune that channel. The wideband spectrum below it shows the whole band.</p>
<p>On the <b>Monitor</b> page choose the channel to listen to, read its level on the S-meter
(dBm, S-units or microvolts; peak, RMS or averaged), set the volume or mute it, and watch the
audio spectrum.</p>"""),
    ("streaming.html", "RTP streaming", """
<p>The <b>Configuration</b> page holds one row per channel: its destination address and port
and whether it is active. <b>Apply</b> makes the edited rows current; <b>Manual</b> and
<b>Auto</b> choose whether you or the activity threshold switch the rows; <b>Enable</b> turns
streaming on. The lamp shows when packets are being sent.</p>
<p>File &gt; Export and File &gt; Import save and load the rows as a .vorlik file.</p>"""),
    ("recording.html", "Recording and playback", """
<p>The recording group lies under the audio spectrum on the Monitor page. Its top row holds
<b>Play</b>, <b>Pause</b>, <b>Stop</b>, <b>Record</b> (the red dot) and <b>Loop</b>, the position
(elapsed / total) and the position slider; drag or click the slider to move in the file being
played. While recording, the elapsed time and the size written stand in the position, and the free
disk space with the recording time it leaves stands in place of the slider. <b>Pause</b> holds a
recording or a playback until it is pressed again.</p>
<p>Type a file name and press <b>Record</b>; names without a folder go to Documents\\Ostrevan\\VORLIK,
and the chosen file format gives the extension. A name confirmed with Enter, or chosen with
<b>File</b>, is opened for playback. After a recording its file is ready to play.</p>
<p>The button at the right end of the file name opens the options: the pre-record time (the
seconds before <b>Record</b> that go into the file) with how full its buffer is, what to do when
the file exists (ask, number the name, overwrite or append), splitting into files of a size,
the file format (WAV or OZB), and what goes into the file name. <i>Show date and time if
included</i> shows the recording's date and time instead of the position while an OZB file
plays.</p>"""),
    ("settings.html", "Settings", """
<p>Options &gt; Settings changes the audio gain, the audio sample rate, the virtual sound card
and the audio format of the RTP streams. The settings are kept per receiver and restored at the
next start.</p>"""),
    ("bit.html", "Built-in test", """
<p>Options &gt; Built-in test checks the receiver. The test needs the receiver warmed up to its
minimum temperature; the dialog shows the progress and a table of results. The simulated
receiver of demo mode answers the test with its own readings.</p>"""),
    ("messages.html", "Messages", """
<p><i>Unable to load ...</i> or <i>Bad version of ...</i>: a library of the installation is
missing or does not match; reinstall VORLIK. <i>Opening the receiver failed.</i>: the receiver
is in use or was unplugged. <i>The help file is missing.</i>: VORLIK.chm is not beside the
program. A lost receiver or an over-temperature is reported while running.</p>"""),
]


def write_help(folder):
    os.makedirs(folder, exist_ok=True)
    for name, title, body in HELP_PAGES:
        with open(os.path.join(folder, name), "w", encoding="ascii") as f:
            f.write("<html><head><title>%s</title></head><body>\n<h1>%s</h1>%s\n"
                    "<hr><p>VORLIK Sonobuoy help</p></body></html>\n" % (title, title, body))
    items = "".join(
        '<li><object type="text/sitemap"><param name="Name" value="%s">'
        '<param name="Local" value="%s"></object>\n' % (t, n) for n, t, _ in HELP_PAGES)
    with open(os.path.join(folder, "VORLIK.hhc"), "w", encoding="ascii") as f:
        f.write("<html><body><ul>\n%s</ul></body></html>\n" % items)
    with open(os.path.join(folder, "VORLIK.hhp"), "w", encoding="ascii") as f:
        f.write("[OPTIONS]\nCompiled file=VORLIK.chm\nContents file=VORLIK.hhc\n"
                "Default topic=index.html\nTitle=VORLIK Sonobuoy Help\nLanguage=0x409\n\n"
                "[FILES]\n" + "".join(n + "\n" for n, _, _ in HELP_PAGES))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write_icon(os.path.join(out, "vorlik.ico"))
    write_logo(os.path.join(out, "logo.bmp"))
    for kind in ("power", "record", "play", "stop", "pause", "loop"):
        write_symbol(os.path.join(out, "sym_%s.bmp" % kind), kind)
    for kind in ("play", "record", "options"):
        write_button(os.path.join(out, "btn_%s.bmp" % kind), kind)
    write_button(os.path.join(out, "btn_loop.bmp"), "loop", 14, 15)
    write_help(os.path.join(out, "help"))


if __name__ == "__main__":
    main()
