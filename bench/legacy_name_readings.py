#!/usr/bin/env python3
"""How many generated legacy-name archives each build lists right. By hand,
never in CI:

  bench/legacy_name_readings.py [--cli build/release/cli/varmo-cli]
                                [--before OTHER-VARMO-CLI] [--data DIR]
                                [--show-wrong]

Every code page names are read in (the single-byte ones of the WHATWG
Encoding Standard, IBM437, and the East Asian ones), each with names of its
languages in eight kinds of archive: one short name, three short names, ten
everyday names, names in capitals, names in folders, forty names, and the
ten everyday names beside UTF-8 names written by another program (before
and after them). Then archives whose names are UTF-8 but for one legacy
name: 1, 5, 33 or 300 UTF-8 names in one language (emoji, Vietnamese,
Cyrillic, Greek, German, Portuguese, Japanese) before a name in windows-1251,
CP949, windows-1252 or Shift_JIS. Each set is written as a ZIP without the
UTF-8 flag (python3 zipfile, raw name bytes) and as a GNU TAR (python3
tarfile). An archive is right when `l --json` lists exactly its names; the
table gives per format and group the archives right and the names misread,
for this build and, with --before, another one, and lists the archives the
other build read right and this one does not.
"""
import argparse
import io
import json
import pathlib
import random
import subprocess
import sys
import tarfile
import unicodedata
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Everyday words of each language; names are made of one to three of them.
WORDS = {
    "de": ["Größe", "Übersicht", "Bücher", "Käse", "Müller", "Straße", "Grüße", "März", "Kündigung", "Bestätigung",
           "Prüfung", "Änderung", "Rechnung", "Öffnungszeiten", "Lösung"],
    "fr": ["Résumé", "Réunion", "Noël", "Château", "été", "façade", "élève", "Crème", "première", "Côte", "Hôtel",
           "Fenêtre", "déjà", "naïve", "reçu"],
    "fr15": ["Cœur", "Œuvre", "sœur", "Café", "crème", "Noël", "Réunion", "élève", "vœux", "manœuvre", "Château",
             "Prix €", "Coût €", "façade", "été"],
    "es": ["Mañana", "España", "Años", "niño", "Señor", "García", "canción", "información", "está", "Corazón",
           "Pequeño", "Fotografía", "Teléfono", "Día", "Música"],
    "pt": ["Lição", "Coração", "Informação", "Relatório", "Situação", "Orçamento", "João", "Conceição", "você",
           "Número", "Serviços", "Avaliação", "Reunião", "Contratação", "Gestão"],
    "sv": ["Räksmörgås", "Åsa", "Östen", "Båtresa", "skärgården", "Årsredovisning", "Möte", "Övrigt", "Kvitto",
           "Försäljning", "Lön", "Sjöresa", "Ändring", "Bröllop", "Hälsning"],
    "da": ["Årsregnskab", "Møde", "Bestyrelse", "Referat", "Økonomi", "Søster", "Kærlighed", "Løn", "Rødgrød",
           "Ærø", "Sønderborg", "Købmand", "Fødselsdag", "Gæster", "Højskole"],
    "is": ["Þórður", "Reykjavík", "Guðrún", "Ísland", "Skýrsla", "Fundargerð", "Ævintýri", "Sjóður", "Bókhald",
           "Húsið", "Ferðalag", "Myndir", "Þjónusta", "Vörður", "Æfing"],
    "pl": ["Łódź", "Zażółć", "gęślą", "jaźń", "Świnoujście", "plaża", "Sprawozdanie", "końcowe", "obecności",
           "Wniosek", "Zdjęcia", "Faktura", "Umowa", "Życzenia", "Ogłoszenie"],
    "cs": ["Příliš", "žluťoučký", "kůň", "úpěl", "ďábelské", "ódy", "Šumava", "Účetní", "závěrka", "Dovolená",
           "Smlouva", "Přehled", "Objednávka", "Fotky", "Výpis"],
    "hu": ["Árvíztűrő", "tükörfúrógép", "Nyári", "fényképek", "Költségvetés", "tervezet", "Számla", "Jelentés",
           "Szerződés", "Öröm", "Ünnep", "Űrlap", "Időpont", "Kérelem", "Összesítő"],
    "hr": ["Izvješće", "Račun", "Čestitka", "Šibenik", "Đakovo", "Žitnjak", "Ugovor", "Slike", "Putovanje", "Ćevapi",
           "Zadaća", "Sažetak", "Obavijest", "Plaća", "Ljeto"],
    "ro": ["Ședință", "Școală", "Țară", "Raport", "Fotografii", "vacanță", "Mulțumesc", "Factură", "Contract",
           "Situație", "Întâlnire", "Brașov", "Timișoara", "Președinte", "Învățământ"],
    "ro-cedilla": ["Şedinţă", "Şcoală", "Ţară", "Raport", "Fotografii", "vacanţă", "Mulţumesc", "Factură",
                   "Contract", "Situaţie", "Întâlnire", "Braşov", "Timişoara", "Preşedinte", "Învăţământ"],
    "tr": ["Işık", "Kış", "Şişli", "Doğuş", "Dağ", "Gülşen", "doğum", "günü", "fotoğrafları", "Çalışma", "raporu",
           "Şubat", "İstanbul", "Sipariş", "Müşteri"],
    "lt": ["Nuotraukos", "iš", "kelionės", "Ataskaita", "Sąskaita", "Žiūrėti", "Šeima", "Vilnius", "Ąžuolas",
           "Kaunas", "Susitikimas", "Dokumentų", "Sutartis", "Įsakymas", "Mėnesio"],
    "lv": ["Atskaite", "Rēķins", "Līgums", "Fotogrāfijas", "ceļojums", "Sanāksme", "Grāmatvedība", "Ziņojums",
           "Pārskats", "Ķekava", "Gulbene", "Ņemšana", "Dzīvoklis", "Vēstule", "Skolēni"],
    "et": ["Aruanne", "Pöördumine", "Tööleping", "Õppekava", "Koosolek", "Müük", "Käskkiri", "Äriplaan",
           "Šokolaad", "Žürii", "Ülevaade", "Värvid", "Sõnastik", "Pühad", "Jõulud"],
    "mt": ["Ħamrun", "Ġurnata", "Żebbuġ", "Ċertifikat", "Għawdex", "Rapport", "Ħlas", "Ġbir", "Żmien", "Ċitazzjoni",
           "Skola", "Xogħol", "Ħajja", "Ġenitur", "Żjara"],
    "eo": ["Ĉefa", "ĝardeno", "ĥoro", "ĵurnalo", "ŝipo", "aŭto", "Raporto", "Ĉambro", "Ŝtato", "Eŭropo", "Ĝojo",
           "Manĝaĵo", "Ĵaŭdo", "Ŝuoj", "Ĉiuj"],
    "cy": ["Ŵyl", "Cymraeg", "tŷ", "Llŷn", "Dŵr", "Adroddiad", "Cyfarfod", "Gŵyl", "Ysgol", "Tŵr", "Ffôn", "Côr",
           "Cân", "Llyfrau", "Lluniau"],
    "se": ["Sámegiella", "Guovdageaidnu", "Čálli", "Máŋggas", "Đuoddar", "Ŋuvttos", "Šaddu", "Žurnála", "Ávvir",
           "Giella", "Čoahkkin", "Ráđđi", "Sámediggi", "Vuođđu", "Ođđa"],
    "vi": ["Hóa", "đơn", "Ảnh", "du", "lịch", "Báo", "cáo", "tháng", "Hợp", "đồng", "Tài", "liệu", "Họp", "Giáo",
           "trình", "Việt", "Nam", "Nguyễn", "Thư", "mời"],
    "ru": ["Отчёт", "Договор", "Счёт", "Фотографии", "Смета", "Приказ", "Накладная", "Письмо", "Документы",
           "Бухгалтерия", "Клип", "Банк", "Мир", "Привет", "Заметки"],
    "uk": ["Звіт", "Рахунок", "Їжа", "Фотографії", "Ґанок", "Київ", "Єдність", "Договір", "Наказ", "Лист",
           "Документи", "Бухгалтерія", "Зустріч", "Подвір'я", "Сім'я"],
    "bg": ["Отчет", "Договор", "Сметка", "Снимки", "Писмо", "Документи", "Счетоводство", "Заповед", "Ъгъл",
           "Пътуване", "Среща", "Семейство", "Училище", "Работа", "Бележки"],
    "sr": ["Извештај", "Уговор", "Рачун", "Слике", "Писмо", "Ђак", "Љубав", "Његош", "Ћирилица", "Џеп", "Јелена",
           "Састанак", "Путовање", "Породица", "Школа"],
    "el": ["Κατάσταση", "Στατιστικά", "Φωτογραφίες", "διακοπές", "Οικονομική", "έκθεση", "έτους", "Σημειώσεις",
           "μαθήματος", "Σύμβαση", "Τιμολόγιο", "Αναφορά", "Συνάντηση", "Οικογένεια", "Σχολείο"],
    "he": ["בית", "מסמכים", "חשובים", "תמונות", "מהחופשה", "רשימת", "קניות", "לשבוע", "חשבונית", "דוח", "פגישה",
           "משפחה", "בית ספר", "חוזה", "מכתב"],
    "ar": ["ملف", "صورة", "تقرير", "المبيعات", "الشهري", "صور", "الرحلة", "الصيفية", "ملاحظات", "الاجتماع", "فاتورة",
           "عقد", "رسالة", "المدرسة", "العائلة"],
    "th": ["รายงาน", "ประชุม", "รูปภาพ", "เอกสาร", "สัญญา", "ใบแจ้งหนี้", "ครอบครัว", "โรงเรียน", "ท่องเที่ยว",
           "การเงิน", "บันทึก", "จดหมาย", "งบประมาณ", "โครงการ", "สรุป"],
    "ko": ["사진", "문서", "보고서", "회의록", "정리본", "여름", "휴가", "바다", "프로젝트", "계획서", "최종", "견적서",
           "계약서", "일정표", "목록"],
    "ja": ["東京", "タワー", "メモ", "議事録", "会議", "写真", "夏休み", "海", "プロジェクト", "計画書", "報告書",
           "資料", "学校", "見積書", "表紙"],
    "zh": ["新建文件夹", "说明", "照片", "工作计划", "第一季度", "销售报告", "会议记录", "整理", "项目", "计划书",
           "最终版", "合同", "发票", "学校", "目录"],
    "tw": ["檔案", "圖片", "報告", "第一季", "銷售", "會議", "記錄", "整理", "專案", "計畫書", "最終版", "合約",
           "發票", "學校", "目錄"],
}

# Each code page with the languages its names are written in.
CODE_PAGES = [
    ("cp437", ["de", "fr", "es"]),
    ("cp1252", ["de", "fr", "es", "pt", "sv", "da", "is"]),
    ("iso8859_15", ["fr15", "de", "es"]),
    ("mac_roman", ["de", "fr"]),
    ("cp1250", ["pl", "cs", "hu", "hr", "ro-cedilla"]),
    ("iso8859_2", ["pl", "cs", "hu", "hr"]),
    ("iso8859_16", ["ro", "pl", "hu"]),
    ("cp1254", ["tr"]),
    ("iso8859_9", ["tr"]),
    ("iso8859_3", ["mt", "eo"]),
    ("cp1257", ["lt", "lv", "et"]),
    ("iso8859_13", ["lt", "lv", "et"]),
    ("iso8859_4", ["lv", "lt", "et"]),
    ("iso8859_10", ["se", "lt"]),
    ("iso8859_14", ["cy"]),
    ("cp1258", ["vi"]),
    ("cp1251", ["ru", "uk", "bg", "sr"]),
    ("koi8_r", ["ru"]),
    ("koi8_u", ["uk", "ru"]),
    ("cp866", ["ru"]),
    ("iso8859_5", ["ru", "bg"]),
    ("mac_cyrillic", ["ru", "uk"]),
    ("cp1253", ["el"]),
    ("iso8859_7", ["el"]),
    ("cp1255", ["he"]),
    ("iso8859_8", ["he"]),
    ("cp1256", ["ar"]),
    ("iso8859_6", ["ar"]),
    ("cp874", ["th"]),
    ("cp949", ["ko"]),
    ("shift_jis", ["ja"]),
    ("euc_jp", ["ja"]),
    ("gbk", ["zh"]),
    ("gb18030", ["zh"]),
    ("big5", ["tw"]),
]

# UTF-8 names written beside legacy ones, by language.
UTF8_WORDS = {
    "emoji": ["🎉 party", "📷 photos", "✅ done", "🚀 launch", "❤️ love", "☀️ summer", "🎂 birthday", "🐱 cat",
              "⭐ stars", "🍕 pizza"],
    "vi": WORDS["vi"],
    "ru": WORDS["ru"],
    "el": WORDS["el"],
    "de": WORDS["de"],
    "pt": WORDS["pt"],
    "ja": WORDS["ja"],
}
LEGACY_AFTER = [("cp1251", "Счёт 17.pdf"), ("cp949", "보고서_최종.hwp"), ("cp1252", "Café.txt"),
                ("cp932", "表紙.doc")]
EXTENSIONS = ["txt", "doc", "pdf", "jpg", "xlsx", "docx", "png", "zip"]


def encode(name, codec):
    """The bytes a Windows program writes: composed where the code page has
    the letter, else base letter and combining marks (windows-1258)."""
    out = b""
    for ch in unicodedata.normalize("NFC", name):
        try:
            out += ch.encode(codec)
            continue
        except UnicodeEncodeError:
            pass
        parts = unicodedata.normalize("NFD", ch)
        for cut in range(len(parts), 0, -1):
            try:
                out += unicodedata.normalize("NFC", parts[:cut]).encode(codec) + parts[cut:].encode(codec)
                break
            except UnicodeEncodeError:
                continue
        else:
            raise UnicodeEncodeError(codec, ch, 0, 1, "not in the code page")
    return out


def encodable(name, codec):
    try:
        encode(name, codec)
        return True
    except UnicodeEncodeError:
        return False


def make_names(rng, words, count, words_per_name=(1, 3), caps=False, folders=False, codec="utf-8"):
    out = []
    while len(out) < count:
        n = rng.randint(*words_per_name)
        stem = " ".join(rng.choice(words) for _ in range(n))
        name = f"{stem} {len(out) + 1}.{rng.choice(EXTENSIONS)}" if count > 3 else f"{stem}.{rng.choice(EXTENSIONS)}"
        if caps:
            name = name.upper()
        if folders:
            name = f"{rng.choice(words)}/{name}"
        if name not in out and encodable(name, codec):
            out.append(name)
    return out


def sets():
    """(group, stem, [(name, codec)]) for every archive."""
    rng = random.Random(80)
    for codec, languages in CODE_PAGES:
        for lang in languages:
            words = WORDS[lang]
            usable = [w for w in words if encodable(w, codec)]
            if len(usable) < 5:
                continue
            kinds = {
                "one": make_names(rng, usable, 1, (1, 1)),
                "short": make_names(rng, usable, 3, (1, 1)),
                "ten": make_names(rng, usable, 10),
                "caps": make_names(rng, usable, 3, (1, 2), caps=True, codec=codec),
                "folders": make_names(rng, usable, 6, folders=True),
                "forty": make_names(rng, usable, 40),
            }
            for kind, names in kinds.items():
                yield "legacy", f"{codec}-{lang}-{kind}", [(n, codec) for n in names]
            ten = kinds["ten"]
            utf8 = make_names(rng, WORDS["de"] if lang != "de" else WORDS["ru"], 2)
            yield "legacy", f"{codec}-{lang}-utf8after", [(n, codec) for n in ten] + [(n, "utf-8") for n in utf8]
            yield "legacy", f"{codec}-{lang}-utf8before", [(n, "utf-8") for n in utf8] + [(n, codec) for n in ten]
    for lang, words in UTF8_WORDS.items():
        for count in (1, 5, 33, 300):
            for codec, legacy in LEGACY_AFTER:
                names = make_names(rng, words, count)
                yield "mixed", f"utf8-{lang}-{count}-{codec}", [(n, "utf-8") for n in names] + [(legacy, codec)]


class RawName(zipfile.ZipInfo):
    """A ZIP entry whose name is written as its raw bytes, UTF-8 flag clear."""
    __slots__ = ("raw",)

    def _encodeFilenameFlags(self):
        return self.raw, self.flag_bits & ~0x800


def write(data, stem, names):
    raw = [encode(n, c) for n, c in names]
    with zipfile.ZipFile(data / f"{stem}.zip", "w") as z:
        for r in raw:
            info = RawName("x")
            info.raw = r
            z.writestr(info, b"ok")
    with tarfile.open(data / f"{stem}.tar", "w", format=tarfile.GNU_FORMAT, encoding="utf-8",
                      errors="surrogateescape") as t:
        for r in raw:
            info = tarfile.TarInfo(r.decode("utf-8", "surrogateescape"))
            info.size = 2
            t.addfile(info, io.BytesIO(b"ok"))


def listed(cli, path):
    out = subprocess.run([str(cli), "l", "--json", "-q", str(path)], capture_output=True, check=False)
    try:
        return [e["path"] for e in json.loads(out.stdout)["entries"] if not e.get("isDir")]
    except (ValueError, KeyError):
        return None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cli", default=str(ROOT / "build/release/cli/varmo-cli"))
    ap.add_argument("--before")
    ap.add_argument("--data", default=str(ROOT / "bench/data/legacy_name_readings"))
    ap.add_argument("--show-wrong", action="store_true")
    args = ap.parse_args()
    data = pathlib.Path(args.data)
    data.mkdir(parents=True, exist_ok=True)
    builds = [("varmo", args.cli)] + ([("varmo before", args.before)] if args.before else [])
    # (build, format, group) -> [archives, right, names, misread]
    counts = {}
    right = {label: set() for label, _ in builds}
    wrong_lines = {label: [] for label, _ in builds}
    for group, stem, names in sets():
        write(data, stem, names)
        expected = sorted(unicodedata.normalize("NFC", n) for n, _ in names)
        for ext in ("zip", "tar"):
            for label, cli in builds:
                got = listed(cli, data / f"{stem}.{ext}")
                c = counts.setdefault((label, ext, group), [0, 0, 0, 0])
                c[0] += 1
                c[2] += len(expected)
                if got is not None and sorted(got) == expected:
                    c[1] += 1
                    right[label].add(f"{stem}.{ext}")
                    continue
                got = got or []
                c[3] += len(set(expected) - set(got))
                wrong_lines[label].append(f"{stem}.{ext}: " + " | ".join(sorted(set(got) - set(expected))[:4]))
    print("| build | format | group | archives right | names misread |")
    print("|---|---|---|---|---|")
    for (label, ext, group), (archives, ok, total, misread) in sorted(counts.items()):
        print(f"| {label} | {ext} | {group} | {ok} of {archives} | {misread} of {total} |")
    if args.before:
        lost = sorted(right["varmo before"] - right["varmo"])
        print(f"\nRead right before, wrong now: {len(lost)}")
        for name in lost:
            print("  " + name)
    if args.show_wrong:
        for label, _ in builds:
            print(f"\nWrong in {label}:")
            for line in wrong_lines[label]:
                print("  " + line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
