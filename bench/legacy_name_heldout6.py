"""A sixth held-out list for bench/legacy_name_readings.py: UTF-8 names
written without the UTF-8 flag, as Windows archivers, old Java and many
tools write them into ZIPs of host 0 (DOS) and into CABs. Written before any
rule was tuned on it, and measured once after: it tells how the names of
signs and of single letters fare when nothing but their bytes says UTF-8.

- SIGNS: names whose only characters beyond ASCII are signs (units,
  fractions, currencies, marks), alone or beside ASCII words.
- LETTERS: a single letter beyond ASCII as the stem or beside ASCII, of
  every script UTF-8 writes in two bytes (Latin, IPA, Greek, Cyrillic,
  Armenian, Hebrew, Arabic, Syriac, Thaana, N'Ko) and some in three
  (Devanagari, Bengali, Thai, Georgian, Ethiopic, Hangul, kana, Han).
- WORDS: short words of many languages, in UTF-8, to mix with the above.
- BROKEN: UTF-8 names with one 2-byte character whose continuation byte a
  broken copy replaced by 0xFF, to be written among other UTF-8 names.
"""

SIGNS = [
    "± tolerance.txt", "÷ split.csv", "× 3 zoom.png", "½ cup sugar.txt",
    "¼ mile run.gpx", "³ volume.xlsx", "¹ footnote.txt", "§ 14 lease.pdf",
    "¶ draft 2.docx", "« quotes ».txt", "¬ logic.txt", "® mark.png",
    "£ budget.xlsx", "¤ symbol.txt", "¦ bar.txt", "ª edición.txt",
    "º grado.txt", "¿ why.txt", "¡ wow.txt", "° heading.dxf",
    "µs timing.csv", "© 1998 brochure.pdf", "¥ invoice 7.pdf",
    "¢ tips.txt", "¾ plywood.dwg", "² floor plan.png", "Temp 38°C.txt",
    "Scale 10µm.tif", "Price £12.pdf", "Room 14m².dwg", "Angle 30°.png",
    "Mix ½ and ¼.txt", "a² + b².txt", "© Studio 2021.pdf", "±5 V rail.sch",
    "3×4 grid.svg", "10÷2.txt", "Tab ¶.txt", "Offer ¥500.jpg",
    "Note ¹².txt", "±.txt", "°.txt", "µ.csv", "²", "©.png", "¥.txt",
    "€ prices.xlsx", "™ draft.txt", "• list.txt", "→ next.txt",
    "№ 5.pdf", "‰ rate.csv", "€.txt", "…txt",
]

LETTERS = [
    # Latin-1 and Latin Extended, one letter alone or as a stem.
    "é.txt", "ñ.png", "ø.jpg", "ß.doc", "þ.txt", "æ.pdf", "å.txt",
    "Ø plan.pdf", "Å.jpg", "Ð.txt", "ÿ.txt", "ő.txt", "ł.png", "ş.txt",
    "ğ.doc", "ą.pdf", "č.jpg", "ž.txt", "Ŋ.txt", "ħ.txt", "ŧ.txt",
    # IPA
    "ə.txt", "ʃ sound.wav", "ŋ.mp3",
    # Greek
    "π.txt", "Ω.png", "σ values.csv", "Δ delta.xlsx", "α.pdf", "ΰ.txt",
    "μ.txt", "β test.apk",
    # Cyrillic
    "ж.txt", "Я.png", "ђ.txt", "ї.doc", "Щ.jpg", "ы.txt", "Ж plan.pdf",
    "ѣ.txt",
    # Armenian
    "Ա.txt", "ժ.png", "Ֆ test.doc",
    # Hebrew
    "א.txt", "ש.png", "ת notes.txt",
    # Arabic
    "ب.txt", "ع.png", "ق list.csv", "ه.doc",
    # Syriac, Thaana, N'Ko
    "ܐ.txt", "ހ.txt", "ߊ.txt",
    # Three-byte scripts
    "क.txt", "অ.png", "ข.txt", "ა.doc", "ሀ.txt", "가.png", "あ.txt",
    "ア.jpg", "山.txt", "ந.txt",
]

WORDS = [
    "Größe.pdf", "Café.jpg", "Niño.txt", "Þing.docx", "Łódź.png",
    "Čaj.txt", "Şehir.jpg", "Ελλάδα.pdf", "Москва.jpg", "Київ.png",
    "שלום.txt", "سلام.txt", "Հայաստան.doc", "नमस्ते.txt", "ภาษา.txt",
    "日本.jpg", "서울.png", "Hà Nội.jpg", "Ísland.txt", "Ürün.xlsx",
]

ASCII = ["readme.txt", "IMG_0042.jpg", "setup.exe", "notes.md", "data.csv"]

BROKEN = [
    "Café.txt", "Niño.png", "Größe.pdf", "Ölfass.jpg", "Çorba.doc",
    "Łąka.jpg", "Żółw.txt", "Ψάρι.png", "Δρόμος.pdf", "Книга.txt",
    "Рыба.jpg", "Їжак.png", "قلم.txt", "باب.doc", "°C table.csv",
    "µ scale.png", "Ձուկ.txt", "שמש.jpg", "Søster.txt", "Ærø.pdf",
]
