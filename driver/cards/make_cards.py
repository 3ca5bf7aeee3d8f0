#!/usr/bin/env python3
"""Writes the card files of this directory, one per chip family.

The files are committed; run this again after changing a card here:
    python3 driver/cards/make_cards.py
"""
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))

CHANNELS = ["Master", "PCM", "CD", "Line", "Aux", "Video", "PC Speaker", "Phone", "Mic"]


def volume(name, count, lo, hi, value=None, index=0):
    v = value if value is not None else [lo + (hi - lo) * 3 // 4] * count
    return {"name": name, "index": index, "type": "integer", "count": count,
            "min": lo, "max": hi, "value": v}


def switch(name, count=1, on=1, index=0):
    return {"name": name, "index": index, "type": "boolean", "count": count, "value": [on] * count}


def channels(which, ranges=None, mono=("PC Speaker", "Phone", "Mic")):
    """The playback channels' switch and volume controls."""
    ranges = ranges or {}
    out = []
    for ch in which:
        count = 1 if ch in mono else 2
        lo, hi = ranges.get(ch, (0, 31))
        out.append(switch(f"{ch} Playback Switch", count, 1 if ch in ("Master", "PCM") else 0))
        out.append(volume(f"{ch} Playback Volume", count, lo, hi))
    return out


def caps(max_ch, rates=None, substreams=3, buffer_bytes_max=65536, min_ch=1):
    return {"max_channels": max_ch, "min_channels": min_ch,
            "rates": rates or {"min": 8000, "max": 48000}, "formats": [2],
            "buffer_bytes_max": buffer_bytes_max, "period_bytes_min": 64,
            "period_bytes_max": 65536, "periods_min": 2, "periods_max": 1024,
            "substreams": substreams}


def capture_source(items):
    return {"name": "Capture Source", "type": "enumerated", "count": 2, "items": items,
            "value": [0, 0]}


AC97_SOURCES = ["Mic", "CD", "Video", "Aux", "Line", "Mix", "Mix Mono", "Phone"]


# Each stream starts routed to the front, as the chip comes up.
EMU_FRONT_VOLUME = [255, 255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0]
EMU_FRONT_ROUTING = [0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3]
AUDIGY_FRONT_VOLUME = [255 if i in (0, 1, 8, 17) else 0 for i in range(24)]
AUDIGY_FRONT_ROUTING = [8 if i in (0, 8, 16) else 9 if i in (1, 9, 17) else 0 for i in range(24)]


def emu_sends(values):
    """Per-stream send volume and routing, control index 0, 1, 2."""
    vol = EMU_FRONT_VOLUME if values == 12 else AUDIGY_FRONT_VOLUME
    routing = EMU_FRONT_ROUTING if values == 12 else AUDIGY_FRONT_ROUTING
    out = []
    for index in range(3):
        out.append(volume("EMU10K1 PCM Send Volume", values, 0, 255, list(vol), index))
        out.append(volume("EMU10K1 PCM Send Routing", values, 0, 15 if values == 12 else 63,
                          list(routing), index))
    return out


def emu_card(driver, name, values, rates, pcm_name):
    controls = channels(CHANNELS)
    controls += emu_sends(values)
    controls += [
        volume("Wave Surround Playback Volume", 2, 0, 100, [100, 100]),
        volume("Wave Center Playback Volume", 1, 0, 100, [100]),
        volume("Wave LFE Playback Volume", 1, 0, 100, [100]),
        switch("Headphone Center Playback Switch", 1, 0, index=1),
        switch("Headphone LFE Playback Switch", 1, 0, index=1),
        capture_source(AC97_SOURCES),
        volume("Capture Volume", 2, 0, 15, [8, 8]),
    ]
    return {"driver": driver, "id": driver, "name": name,
            "longname": f"{name} (emulated by velgor-driver)", "mixername": f"{name} Mixer",
            "controls": controls,
            "pcms": [{"name": pcm_name, "playback": caps(2, rates), "capture": caps(2, rates)}]}


def cmi_card(driver, name, max_ch, four_channel, ranges=None, second_dac=False):
    which = ["Master", "PCM", "CD", "Line", "Aux", "PC Speaker", "Mic"]
    controls = channels(which, ranges)
    if four_channel:
        controls.append(switch("Four Channel Mode", 1, 0))
    controls += [capture_source(["Mic", "CD", "Line", "Aux"]),
                 volume("Capture Volume", 2, 0, 15, [8, 8])]
    pcms = [{"name": "C-Media PCI DAC/ADC", "playback": caps(max_ch), "capture": caps(2)}]
    if second_dac:
        pcms.append({"name": "C-Media PCI 2nd DAC", "playback": caps(2)})
    return {"driver": driver, "id": driver.replace("-", "")[:15], "name": name,
            "longname": f"{name} (emulated by velgor-driver)", "mixername": f"{name} Mixer",
            "controls": controls, "pcms": pcms}


def ymf_card(driver, name, rear, ranges=None, surround_max=31):
    controls = channels(CHANNELS, ranges)
    controls += [
        switch("Shared Rear/Line-In Switch", 1, 0),
        switch("Surround Playback Switch", 2, 0),
        volume("Surround Playback Volume", 2, 0, surround_max, [0, 0]),
        capture_source(AC97_SOURCES),
        volume("Capture Volume", 2, 0, 15, [8, 8]),
    ]
    pcms = [{"name": f"{driver} DS-1", "playback": caps(2), "capture": caps(2)}]
    if rear:
        pcms.append({"name": f"{driver} Rear", "playback": caps(2)})
    return {"driver": driver, "id": driver, "name": name,
            "longname": f"{name} (emulated by velgor-driver)", "mixername": f"{name} Mixer",
            "controls": controls, "pcms": pcms}


def generic_card():
    controls = channels(CHANNELS)
    controls += [capture_source(AC97_SOURCES), volume("Capture Volume", 2, 0, 15, [8, 8])]
    return {"driver": "Generic", "id": "Generic", "name": "Generic AC97 Card",
            "longname": "Generic AC97 Card (emulated by velgor-driver)",
            "mixername": "Generic AC97 Mixer", "controls": controls,
            "pcms": [{"name": "Generic PCM", "playback": caps(2), "capture": caps(2)}]}


CARDS = {
    "emu10k1": emu_card("EMU10K1", "Emulated EMU10K1", 12, None, "EMU10K1 PCM"),
    "audigy": emu_card("Audigy", "Emulated Audigy", 24, None, "Audigy PCM"),
    # This one's device runs only at 48000 Hz: the library converts to it.
    "audigy2": emu_card("Audigy2", "Emulated Audigy2", 24, [48000], "Audigy2 PCM"),
    "cmi8738-mc6": cmi_card("CMI8738-MC6", "Emulated CMI8738-MC6", 6, True, second_dac=True),
    "cmi8738-mc4": cmi_card("CMI8738-MC4", "Emulated CMI8738-MC4", 4, True),
    "cmi8738": cmi_card("CMI8738", "Emulated CMI8738", 2, True, second_dac=True),
    # Odd volume ranges: the mixer program must cope with a minimum above 0.
    "cmi8338": cmi_card("CMI8338", "Emulated CMI8338", 2, False,
                        ranges={"Master": (5, 31), "PCM": (5, 31), "CD": (16, 63)}),
    "cmipci": cmi_card("CMIPCI", "Emulated CMIPCI", 2, True),
    # No "Rear" instance on this one.
    "ymf724": ymf_card("YMF724", "Emulated YMF724", rear=False),
    "ymf724f": ymf_card("YMF724F", "Emulated YMF724F", rear=False),
    "ymf740": ymf_card("YMF740", "Emulated YMF740", rear=False,
                       ranges={"Master": (16, 63), "Line": (5, 31)}, surround_max=63),
    "ymf740c": ymf_card("YMF740C", "Emulated YMF740C", rear=True),
    "ymf744": ymf_card("YMF744", "Emulated YMF744", rear=True),
    "ymf754": ymf_card("YMF754", "Emulated YMF754", rear=True),
    "generic": generic_card(),
}

if __name__ == "__main__":
    for stem, card in CARDS.items():
        # One control or instance per line keeps the files readable.
        head = {k: v for k, v in card.items() if k not in ("controls", "pcms")}
        lines = ["{"]
        for k, v in head.items():
            lines.append(f"  {json.dumps(k)}: {json.dumps(v)},")
        lines.append('  "controls": [')
        lines.append(",\n".join("    " + json.dumps(c) for c in card["controls"]))
        lines.append("  ],")
        lines.append('  "pcms": [')
        lines.append(",\n".join("    " + json.dumps(p) for p in card["pcms"]))
        lines.append("  ]")
        lines.append("}")
        with open(os.path.join(HERE, stem + ".json"), "w") as f:
            f.write("\n".join(lines) + "\n")
