#!/usr/bin/env python3
"""How many generated legacy-name archives each build lists right. By hand,
never in CI:

  bench/legacy_name_readings.py [--cli build/release/cli/varmo-cli] [--label NAME]
                                [--before [LABEL=]OTHER-VARMO-CLI ...]
                                [--groups G1,G2] [--jobs 3] [--data DIR]
                                [--show-wrong] [--regressions] [--examples N]

Groups of archives:
- "legacy": every code page names are read in (the single-byte ones of the
  WHATWG Encoding Standard, IBM437, and the East Asian ones), each with names
  of its languages in eight kinds of archive: one short name, three short
  names, ten everyday names, names in capitals, names in folders, forty
  names, and the ten everyday names beside UTF-8 names written by another
  program (before and after them).
- "mixed": names that are UTF-8 but for one legacy name: 1, 5, 33 or 300
  UTF-8 names in one language before a name in windows-1251, CP949,
  windows-1252 or Shift_JIS.
- "word-one", "word-ascii", "word-two", "word-three", "random": every
  everyday word of each language alone, alone beside an ASCII name, in pairs
  and in threes, and random sets of one to three names, in each page of the
  language as Windows tools write them (the ANSI page in ZIP, TAR and CAB,
  the OEM page IBM437 or IBM866 in ZIP only, as the shell writes it) and in
  the other pages of the language.
- "folders": a folder entry whose name in its page happens to be valid
  UTF-8, beside files in it (the folder and the files must read alike).
- "cases": the single cases the sweeps came from.
- "mixed-few": 33 to 40 UTF-8 names (some of two words run together, some
  of signs only) beside one or two legacy names.
The groups above write ZIPs with python3 zipfile's own "version made by"
(Unix). The groups below say which system made each ZIP: "zip-dos" (host
0, as the Windows shell and Windows archivers write it), "zip-unix" (host 3,
as Info-ZIP writes it); "tar-pax" is python tarfile's default PAX TAR.
- "shell": ZIPs as the Windows shell writes them, names in the writer's OEM
  page (IBM437, IBM852, IBM866, windows-874, Shift_JIS, GBK, CP949, Big5,
  windows-1258), for every language of those pages: every word alone, three
  names, ten names, a folder with three files.
- "ansi-dos": the same kinds in the ANSI page of each language (windows-125x
  and the East Asian pages), in ZIPs with the same host 0.
- "unix": the same kinds in the Unix pages (ISO-8859-x, KOI8-R/U, EUC-JP,
  EUC-KR, gb18030, Big5, TIS-620) and in UTF-8, as GNU TAR and Info-ZIP ZIP
  (UTF-8 also as PAX TAR); and short UTF-8 names ("é.txt", "ß.txt",
  "Ő_354.JPG", ...) alone, beside three legacy names, beside UTF-8 names.
- "odd-one": 12 names of one page (Shift_JIS, gb18030, CP949, Big5,
  windows-1251) and one name of another page; six UTF-8 names, one with a
  byte lost. Right: the others read right and unwarned, the odd one read
  right or warned of as undecodable.
- "cases3": the single cases of the latest sweep, and the shell's IBM852
  names also under the other DOS/Windows host bytes 10, 11 and 14.
- "cases4": single words of fresh names an earlier build read right and a
  later one misread (final letters of Italian, Romanian and Turkish, Baltic
  long vowels, two-letter names).
- "held-out-2": bench/legacy_name_heldout2.py, everyday names of 43
  languages that no rule was tuned on: each alone, in threes, all together,
  in each page of the language (Windows ANSI in ZIP host 0, TAR and CAB;
  the OEM page in ZIP host 0; Unix pages in TAR and ZIP host 3; UTF-8).
- "held-out-3": bench/legacy_name_heldout3.py, short everyday names of 43
  languages, new words measured only: in the pages of "held-out-2", each
  alone, beside a readme, in a folder of its own with a readme, in threes
  and all together.
- "held-out-4": bench/legacy_name_heldout4.py, a fourth list of the same
  kind, written after the rules of "held-out-3" were tuned and measured
  only, as "held-out-3" is written.
- "held-out-5": bench/legacy_name_heldout5.py, a fifth list of the same
  kind, written after the dictionaries' short words were looked up, as
  "held-out-3" is written.
- "held-out-6": bench/legacy_name_heldout6.py, UTF-8 names of signs, single
  letters of every script and short words, without the flag, in ZIPs of
  host 0 and CABs: alone, beside an ASCII name, two to five with ASCII
  names. "held-out-6-broken": one of its names with a 2-byte character
  whose continuation byte is 0xFF among one or four UTF-8 names, in ZIPs of
  hosts 0 and 3, CABs and TARs (right: that name warned of, the others read
  right).
ZIPs are written without the UTF-8 flag (raw name bytes), TARs by python3
tarfile, CABs by a small writer here (one stored folder, no UTF-8
attribute). An archive is right when `l --json` lists exactly its names
(folders included); a name read right with a warning is right, a U+FFFD
without a warning never is (the listing's "warnings" say "<path>: the name
holds bytes that could not be decoded, shown as U+FFFD"). The tables give
per group and format the archives right for each build, the names with
U+FFFD and no warning, the warnings on sound names, and the archives
another build read right and this one does not (--regressions: all of them,
by kind of failure; --show-wrong: every build's wrong archives by group and
kind). With --before builds it ends with the bar --cli must pass against
them (per group as many right as the best of them, at most about 1 % of
what any of them reads right lost, no UTF-8 name misread, no unwarned
U+FFFD, no warning on a sound name). Each build's `l --json` runs many
archives per process (bench/legacy_name_list, built by itself from the
build folder of --cli, byte-for-byte the same output) unless
--one-process-each. The archives are made once under --data and kept (data/made.json
says what each was made from); the listings of the --before builds are kept
there too (they do not change), so a run after a change lists only --cli's.
"""
import argparse
import concurrent.futures
import hashlib
import importlib
import io
import itertools
import json
import os
import pathlib
import random
import shutil
import struct
import subprocess
import sys
import tarfile
import unicodedata
import warnings
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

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

# More everyday words of each language (and of a few more languages), for
# the sweeps of single words, pairs and threes.
MORE = {
    "de": ["Brötchen", "Kopie", "Geschäft", "Gebühren", "Bescheinigung", "Führerschein", "Urkunde", "Schlüssel",
           "Zeugnis", "Lebenslauf", "Anschreiben", "Rückgabe", "Gemüse", "Wärme", "Tür", "Fußball", "Mädchen",
           "Flüge", "Überweisung", "Steuererklärung", "Kündigungsschreiben", "Grundstück", "Häuser", "Ärzte",
           "Schön", "Frühling", "Öl", "Müll", "Küche", "Bäckerei"],
    "fr": ["Reçu", "Façade", "Île", "Garçon", "Leçon", "Français", "Reçus", "Très", "Fête", "Élève", "Hôpital",
           "Forêt", "Théâtre", "Numéro", "Père", "Mère", "Frère", "Clé", "Année", "Février", "Août", "Décembre",
           "Relevé", "Dépenses", "Modèle", "Problème", "Société", "Sécurité", "Intérêts", "Bientôt", "Où", "Noël"],
    "es": ["Niño", "Año", "Señor", "España", "Señal", "Sueño", "Compañía", "Diseño", "Baño", "Cumpleaños",
           "Montaña", "Otoño", "Dueño", "Tamaño", "Enseñanza", "Niña", "Señora", "Pañuelo", "Mañanas", "Araña",
           "Canción", "Jamón", "Árbol", "Lápiz", "Número", "Página", "Miércoles", "Sábado", "Éxito", "Último",
           "Reunión", "Educación", "Dirección", "Público", "Médico"],
    "pt": ["Ação", "Não", "São Paulo", "Pão", "Mãe", "Irmão", "Coração", "Fotografias", "Férias", "Família",
           "Endereço", "Preço", "Início", "Cartão", "Declaração", "Certidão", "Calendário", "Orçamentos",
           "Relatórios", "Avô", "Avó", "Atenção", "Música", "Órgão", "Canções"],
    "it": ["Città", "Perché", "Più", "Università", "Caffè", "Lunedì", "Martedì", "Attività", "Qualità", "Società",
           "Però", "Già", "Così", "Novità", "Pubblicità", "Età", "Verità", "Venerdì", "Tè", "Virtù"],
    "nl": ["Café", "Privé", "Ruïne", "Ideeën", "Financiën", "Coördinatie", "Geïnteresseerd", "Reünie", "Zeeën",
           "Beëindiging", "Één", "Patiënt", "België", "Efficiënt", "Cliënt"],
    "ca": ["Informació", "Català", "Barça", "Col·legi", "Això", "Dilluns", "Pròxim", "Reunió", "Setembre", "Camí",
           "Església", "Música", "Família", "Comptabilitat", "Cançó"],
    "sv": ["Kvällen", "Förskola", "Möten", "Sjukanmälan", "Läkare", "Bröd", "Värme", "Årsmöte", "Lördag", "Söndag",
           "Fåglar", "Skåne", "Göteborg", "Malmö", "Västerås", "Älg", "Öl", "Kök", "Här", "Där"],
    "fi": ["Kesä", "Hyvää", "Yhtiö", "Tiedosto", "Pöytäkirja", "Sähköposti", "Jyväskylä", "Yö", "Työ", "Lähetys",
           "Päivä", "Syksy", "Lääkäri", "Kävely", "Käyttöohje"],
    "da": ["Tromsø", "Ørsted", "Bjørn", "Søren", "Kø", "Æble", "Århus", "Ålborg", "Sø", "Rødovre", "Færøerne",
           "Mødereferat", "Bestyrelsesmøde", "Musik", "Børn", "Fødevarer", "Håndbog", "Gårdhave", "Nøgle",
           "Høring", "Kærlighed", "Dør", "Lærer", "Sjælland", "Grønland"],
    "no": ["Tromsø", "Bjørn", "Ørsted", "Kjøpsavtale", "Møte", "Søknad", "Bodø", "Hønefoss", "Lønnsslipp",
           "Ærlig", "Fjøs", "Skjønn", "Brønnøysund", "Kjære", "Høst", "Blåbær", "Båt", "Jørgen", "Sørlandet",
           "Økonomi"],
    "is": ["Reykjavík", "Akureyri", "Þorsteinn", "Jónsdóttir", "Ólafur", "Sigurður", "Þórunn", "Hafnarfjörður",
           "Ísafjörður", "Eyjafjörður", "Dagbók", "Kvittun", "Fréttir", "Skóli", "Sumarfrí", "Ættfræði",
           "Fjárhagsáætlun", "Hús", "Kaupsamningur", "Símaskrá"],
    "pl": ["Oświadczenie", "Zaświadczenie", "Łukasz", "Wrocław", "Kraków", "Gdańsk", "Poznań", "Rzeszów", "Żółty",
           "Zdjęcie", "Zażalenie", "Odpowiedź", "Wycieczka", "Pożegnanie", "Świadectwo", "Księgowość",
           "Wypowiedzenie", "Rozliczenie", "Podróż", "Ćwiczenia", "Środa", "Piątek", "Niedziela", "Wrzesień",
           "Październik", "Grudzień", "Życiorys", "Ślub", "Źródła", "Mąż"],
    "cs": ["Přihláška", "Vyúčtování", "Žádost", "Potvrzení", "Výplata", "Smlouvy", "Fotografie", "Dovolená",
           "Účtenka", "Zpráva", "Přednáška", "Pondělí", "Úterý", "Středa", "Čtvrtek", "Pátek", "Sobota",
           "Neděle", "Září", "Říjen", "Prosinec", "Životopis", "Děti", "Škola", "Oběd", "Čeština", "Brno",
           "Plzeň", "České Budějovice", "Ústí"],
    "sk": ["Žiadosť", "Potvrdenie", "Vyúčtovanie", "Ďakujem", "Ľudia", "Účtovníctvo", "Faktúra", "Zmluva",
           "Košice", "Prešov", "Nitra", "Žilina", "Dovolenka", "Správa", "Fotografie"],
    "hu": ["Határidő", "Szerződések", "Ügyfél", "Kör", "Tűz", "Füzet", "Győr", "Pécs", "Szeged", "Debrecen",
           "Könyvelés", "Jegyzőkönyv", "Bizonyítvány", "Önéletrajz", "Fénykép", "Nyaralás", "Születésnap",
           "Munkaidő", "Kérdőív", "Összefoglaló"],
    "hr": ["Čakovec", "Ćuprija", "Đurđevac", "Šibenik", "Žena", "Plaće", "Računi", "Izvješća", "Školarina",
           "Putovnica", "Rođendan", "Vjenčanje", "Ljubav", "Obrazac", "Zahtjev", "Potvrda", "Čestitke",
           "Međimurje", "Osijek", "Nedjelja"],
    "sl": ["Poročilo", "Račun", "Pogodba", "Šola", "Življenjepis", "Čestitka", "Ljubljana", "Kranj", "Velenje",
           "Škofja Loka", "Počitnice", "Slike", "Vloga", "Žalec", "Četrtek"],
    "ro": ["Școala", "Învățământ", "Hârtie", "Țările", "Bucureşti", "Iași", "Cluj", "Constanța", "Brăila",
           "Răspuns", "Întrebare", "Cerere", "Adeverință", "Chitanță", "Luni", "Marți", "Miercuri", "Joi",
           "Vineri", "Sâmbătă", "Duminică", "Mâine"],
    "tr": ["Fatura", "Sözleşme", "Rapor", "Öğrenci", "Öğretmen", "Çocuk", "Şirket", "Müdür", "Ağustos", "Eylül",
           "Ekim", "Kasım", "Aralık", "Şikayet", "Başvuru", "Özgeçmiş", "Görüşme", "Toplantı", "Ödeme", "Ürün",
           "Ankara", "İzmir", "Türkiye", "Üniversite", "Düğün"],
    "lt": ["Ataskaitos", "Sąskaitos", "Nuotraukos", "Šiauliai", "Klaipėda", "Panevėžys", "Šeimos", "Mokykla",
           "Gimtadienis", "Atostogos", "Prašymas", "Pažyma", "Įmonė", "Darbuotojai", "Žmonės"],
    "lv": ["Rīga", "Jūrmala", "Liepāja", "Daugavpils", "Ventspils", "Atvaļinājums", "Dzimšanas", "Skolēnu",
           "Iesniegums", "Pārskats", "Līgumi", "Rēķini", "Ģimene", "Ļoti", "Šodien"],
    "et": ["Tallinn", "Tartu", "Pärnu", "Sõbrad", "Töö", "Ülikool", "Aastaaruanne", "Õpetaja", "Kõne",
           "Üür", "Käibemaks", "Märkmed", "Sünnipäev", "Puhkus", "Võru"],
    "vi": ["Hà Nội", "Sài Gòn", "Đà Nẵng", "Huế", "Hợp đồng", "Báo cáo", "Hóa đơn", "Kế hoạch", "Tài liệu",
           "Danh sách", "Thông báo", "Học sinh", "Giáo viên", "Gia đình", "Ảnh cưới"],
    "ru": ["Акт", "Школа", "Лист", "Ёлка", "Фото", "Отпуск", "Справка", "Заявление", "Резюме", "Расписание",
           "Квитанция", "Паспорт", "Работа", "Семья", "Дети", "Дом", "Музыка", "Видео", "Книги", "Журнал",
           "Анкета", "Прайс", "Баланс", "Итоги", "Копия", "Новая папка", "Январь", "Февраль", "Март", "Апрель",
           "Май", "Июнь", "Июль", "Август", "Сентябрь", "Октябрь", "Ноябрь", "Декабрь", "Москва", "Юля"],
    "uk": ["Київ", "Лист", "Львів", "Харків", "Одеса", "Заява", "Довідка", "Розклад", "Квитанція", "Рахунки",
           "Сім'я", "Діти", "Робота", "Відпустка", "Фото", "Їжак", "Європа", "Ґудзик", "Школа", "Акт"],
    "bg": ["Акт", "Юли", "Писмо", "Юни", "Ъгъл", "Училище", "Снимки", "Фактура", "Договори", "Заявление",
           "Удостоверение", "София", "Пловдив", "Варна", "Бургас", "Сватба", "Рожден ден", "Почивка", "Работа",
           "Отчети"],
    "sr": ["Љубав", "Његош", "Ђорђе", "Ћерка", "Џемпер", "Београд", "Нови Сад", "Ниш", "Школа", "Писмо",
           "Уговори", "Рачуни", "Фотографије", "Венчање", "Рођендан"],
    "mk": ["Скопје", "Охрид", "Битола", "Ѓорѓи", "Ќерка", "Ѕвезда", "Љубов", "Њива", "Џеб", "Писмо", "Училиште",
           "Фактура", "Договор", "Извештај", "Слики"],
    "be": ["Мінск", "Гомель", "Брэст", "Ўлада", "Справаздача", "Дакумент", "Фатаграфіі", "Школа", "Сям'я",
           "Ліст", "Рахунак", "Дагавор", "Праца", "Адпачынак", "Беларусь"],
    "el": ["Αθήνα", "Θεσσαλονίκη", "Πάτρα", "Ηράκλειο", "Σχολείο", "Εργασία", "Διακοπές", "Λογαριασμός",
           "Βεβαίωση", "Αίτηση", "Έγγραφα", "Φωτογραφία", "Γάμος", "Γενέθλια", "Ιανουάριος", "Φεβρουάριος",
           "Μάρτιος", "Απρίλιος", "Μάιος", "Ιούνιος"],
    "he": ["ירושלים", "תל אביב", "חיפה", "אילת", "קבלה", "חשבון", "תעודה", "אישור", "בקשה", "דוחות", "עבודה",
           "חופשה", "יום הולדת", "חתונה", "ינואר", "פברואר", "מרץ", "אפריל", "מאי", "יוני"],
    "ar": ["القاهرة", "الرياض", "دبي", "عمان", "بيروت", "شهادة", "طلب", "إيصال", "حساب", "عمل", "إجازة",
           "عيد ميلاد", "زفاف", "يناير", "فبراير", "مارس", "أبريل", "مايو", "يونيو", "تقارير"],
    "th": ["กรุงเทพ", "เชียงใหม่", "ภูเก็ต", "ใบเสร็จ", "ใบรับรอง", "คำขอ", "งาน", "วันหยุด", "วันเกิด", "งานแต่ง",
           "มกราคม", "กุมภาพันธ์", "มีนาคม", "เมษายน", "พฤษภาคม"],
    "ko": ["탑", "표", "책", "집", "물", "밥", "꽃", "눈", "길", "사진첩", "서울", "부산", "학교", "가족", "여행",
           "영수증", "신청서", "증명서", "생일", "결혼식", "일월", "이월", "음악", "동영상", "과제"],
    "ja": ["楽譜", "写真集", "大阪", "京都", "名古屋", "領収書", "申請書", "証明書", "家族", "旅行", "誕生日",
           "結婚式", "音楽", "動画", "宿題", "請求書", "契約書", "履歴書", "新しいフォルダー", "デスクトップ"],
    "zh": ["北京", "上海", "广州", "深圳", "收据", "申请书", "证明", "家庭", "旅行", "生日", "婚礼", "音乐",
           "视频", "作业", "简历", "新建文件夹", "桌面", "图片", "文档", "下载"],
    "tw": ["台北", "高雄", "台中", "收據", "申請書", "證明", "家庭", "旅行", "生日", "婚禮", "音樂", "影片",
           "作業", "履歷", "桌面"],
}


# Further everyday words, added after the rules they are checked against
# were written: what the sweeps see of them was not tuned on.
HELD_OUT = {
    "fr": ["Hôtel", "Âge", "Dîner", "Maître", "Goût", "Sûr", "Naïf", "Boîte", "Fenêtres", "Châteaux"],
    "es": ["Contraseña", "Cigüeña", "Vergüenza", "Pingüino", "Compañero", "Pestaña", "Añadir", "Sueños",
           "Código", "Crédito", "Fácil"],
    "pt": ["Ações", "Informações", "Opções", "Eleição", "Três", "Câmara", "Lâmpada", "Órgãos", "Pêssego",
           "Português", "Negócios"],
    "it": ["Identità", "Comunità", "Opportunità", "Possibilità", "Felicità", "Giovedì", "Mercoledì", "Perciò",
           "Tiramisù", "Unità"],
    "is": ["Gjöf", "Fjölskylda", "Íþróttir", "Áætlun", "Bréf", "Ljósmyndir", "Ráðstefna", "Þakkir", "Kveðja",
           "Afmæli", "Mánudagur"],
    "pl": ["Święta", "Żywność", "Pieniądze", "Książka", "Łazienka", "Gość", "Ręcznik", "Córka", "Miłość",
           "Ogród"],
    "cs": ["Účet", "Dárky", "Výlet", "Dětský", "Nákup", "Třída", "Návod", "Přílohy", "Domácí", "Kuchyň"],
    "hr": ["Kuća", "Ljubičasta", "Šećer", "Čaša", "Mjesečni", "Izvještaj", "Školski", "Službeni", "Dječji",
           "Grožđe", "Međunarodni"],
    "ro": ["Bucătărie", "Sănătate", "Învățătoare", "Științe", "Oraș", "Frați", "Ușă", "Pădure", "Grădină"],
    "ro-cedilla": ["Bucătărie", "Sănătate", "Învăţătoare", "Ştiinţe", "Oraş", "Fraţi", "Uşă", "Pădure",
                   "Grădină"],
    "tr": ["Teşekkürler", "Ödev", "Sınav", "Fotoğraf", "Müzik", "Günlük", "Haftalık", "Çalışanlar", "İşlem",
           "Yazılım", "Kağıt", "Ağaç", "Çiçek"],
    "lt": ["Sąrašas", "Žemėlapis", "Šventė", "Kalėdos", "Mokėjimas", "Užsakymas", "Vestuvės", "Pranešimas",
           "Ūkis", "Būstas", "Įrašas", "Ežeras", "Nuotrauka", "Šiandien"],
    "lv": ["Ziemassvētki", "Maksājums", "Pasūtījums", "Kāzas", "Ceļvedis", "Māja", "Ģimenes", "Ūdens",
           "Vēsture", "Skaņa", "Bērni", "Tāme", "Atpūta", "Nodokļi"],
    "et": ["Õhtu", "Lõuna", "Müügileping", "Tööaeg", "Nädal", "Päevik", "Küsimustik", "Õpilased", "Ühing",
           "Hääl"],
    "mt": ["Ħobż", "Ġimgħa", "Żewġ", "Ċentru", "Tagħrif", "Għalliem", "Ħbieb", "Ġnien", "Ċavetta", "Kċina",
           "Ħanut"],
    "eo": ["Ĉambroj", "Ĝis", "Ŝlosilo", "Aŭtobuso", "Ĉevalo", "Ŝranko", "Ĥemio", "Monaĥo", "Ĉokolado",
           "Ŝafo", "Hieraŭ"],
    "se": ["Mánát", "Ruoŧŧa", "Ođđasat", "Čálus", "Áigi", "Giđđa", "Sámegillii", "Ávnnas", "Čakča", "Dálvi"],
    "cy": ["Môr", "Gŵr", "Cŵn", "Tân", "Glân", "Siŵr", "Gwlân", "Ŵy", "Pŵer"],
    "vi": ["Thời khóa biểu", "Bảng lương", "Hình ảnh", "Chứng minh", "Công ty", "Ngân hàng", "Sinh nhật",
           "Đám cưới", "Học phí", "Bài tập", "Trường học", "Lịch họp", "Đơn xin", "Giấy phép", "Tiền điện"],
    "ru": ["Отчётность", "Объявление", "Расходы", "Доходы", "Поздравление", "Выписка", "Приглашение",
           "Подъезд", "Счета", "Налоги"],
    "uk": ["Звіти", "Ґрунт", "Їдальня", "Свято", "Подяка", "Розрахунок", "Щоденник", "Європейський",
           "Пояснення", "Відомість"],
    "bg": ["Щастие", "Сметки", "Пътешествие", "Празник", "Разходи", "Ученици", "Картина", "Съобщение"],
    "sr": ["Ђурђевдан", "Њива", "Ћуприја", "Џемпери", "Љубичаста", "Извештаји", "Рачуноводство", "Ученици"],
    "ar": ["مدرسة", "كتاب", "مشروع", "ميزانية", "عرض", "جدول", "رواتب", "موظفين", "اجتماع", "شكر"],
}
for _lang, _words in HELD_OUT.items():
    MORE[_lang] = MORE.get(_lang, []) + _words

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
    the letter, else base letter and combining marks (windows-1258). A page
    ending in "!" marks the odd name of an archive (its own page); the page
    "utf-8-stray" is UTF-8 with one byte of the first letter beyond ASCII
    lost, as a broken copy leaves it."""
    codec = codec.rstrip("!")
    if codec == "utf-8-stray":
        raw = unicodedata.normalize("NFC", name).encode("utf-8")
        lead = next(i for i, b in enumerate(raw) if b >= 0x80)
        return raw[:lead + 1] + raw[lead + 2:]
    if codec == "utf-8-ff":
        raw = unicodedata.normalize("NFC", name).encode("utf-8")
        lead = next(i for i, b in enumerate(raw) if b >= 0x80)
        return raw[:lead + 1] + b"\xff" + raw[lead + 2:]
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


# The pages each language's words are swept in: the ANSI code page Windows
# archivers and TAR write (ZIP, TAR and CAB), the OEM code page the Windows
# shell writes into ZIPs (IBM437, IBM866: ZIP only), and the other pages of
# the language that read names.
SWEEP_PAGES = [
    ("cp1252", ["de", "fr", "es", "pt", "it", "nl", "ca", "sv", "fi", "da", "no", "is"]),
    ("cp437", ["de", "fr", "es", "it", "sv", "fi"]),
    ("iso8859_15", ["fr15", "fr", "de", "es", "fi", "nl"]),
    ("mac_roman", ["de", "fr", "es"]),
    ("cp1250", ["pl", "cs", "sk", "hu", "hr", "sl", "ro-cedilla"]),
    ("iso8859_2", ["pl", "cs", "sk", "hu", "hr", "sl"]),
    ("iso8859_16", ["ro", "pl", "hu"]),
    ("cp1254", ["tr"]),
    ("iso8859_9", ["tr"]),
    ("iso8859_3", ["mt", "eo"]),
    ("cp1257", ["lt", "lv", "et"]),
    ("iso8859_13", ["lt", "lv", "et"]),
    ("iso8859_4", ["lv", "lt", "et"]),
    ("iso8859_10", ["se", "is", "lt"]),
    ("iso8859_14", ["cy"]),
    ("cp1258", ["vi"]),
    ("cp1251", ["ru", "uk", "bg", "sr", "mk", "be"]),
    ("cp866", ["ru", "bg", "be"]),
    ("koi8_r", ["ru", "bg"]),
    ("koi8_u", ["uk", "ru"]),
    ("iso8859_5", ["ru", "bg", "sr"]),
    ("mac_cyrillic", ["ru", "uk", "bg"]),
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
OEM_PAGES = {"cp437", "cp866"}
ASCII_NAMES = ["readme.txt", "IMG_0001.jpg", "setup.exe", "notes.md"]

# The cases the sweeps came from, each (names, code page); a name ending in
# '/' is a folder entry.
ISSUE_CASES = [
    (["Niño.docx"], "cp1252"), (["Año.pdf"], "cp1252"), (["Señor.txt"], "cp1252"), (["España.jpg"], "cp1252"),
    (["Reçu.pdf"], "cp1252"), (["Façade.jpg"], "cp1252"), (["Île.docx"], "cp1252"), (["Tromsø.jpg"], "cp1252"),
    (["Ørsted.pdf"], "cp1252"), (["Señal 2023.txt", "Brötchen - Kopie.jpg"], "cp1252"),
    (["Акт.doc"], "cp1251"), (["Школа.jpg"], "cp1251"), (["Љубав.txt"], "cp1251"), (["Юли.xlsx"], "cp1251"),
    (["Писмо.doc"], "cp1251"), (["Київ.jpg"], "cp1251"), (["Лист 5.doc"], "cp1251"), (["Ёлка.jpg"], "koi8_r"),
    (["楽譜.jpg"], "shift_jis"),
    (["Přihláška.pdf", "Vyúčtování 2023.xlsx", "Smlouva.docx"], "cp1250"),
    (["Přihláška.pdf", "Vyúčtování 2023.xlsx", "Smlouva.docx"], "iso8859_2"),
    (["Oświadczenie.pdf", "Zaświadczenie o zarobkach.docx", "Wniosek.doc"], "cp1250"),
    (["Oświadczenie.pdf", "Zaświadczenie o zarobkach.docx", "Wniosek.doc"], "iso8859_2"),
    (["Música/Sang 1.mp3", "Referat bestyrelsesmøde.docx", "Årsregnskab.pdf"], "cp1252"),
    (["Þjónusta.pdf", "Ferðalag.docx", "Skýrsla.txt"], "iso8859_10"),
    (["Ёлка/", "Ёлка/Фото 1.jpg", "Ёлка/Фото 2.jpg"], "cp866"),
    (["탑/", "탑/사진.jpg", "탑/문서.txt"], "cp949"),
]

# UTF-8 names that another program wrote beside one or two legacy names,
# some of two words run together as file names are.
FEW_LEGACY = [("cp1251", ["Счёт 17.pdf", "Акт сверки.doc"]), ("cp1252", ["Café.txt", "Reçu.pdf"]),
              ("cp1250", ["Přihláška.pdf", "Łódź.jpg"]), ("shift_jis", ["表紙.doc", "楽譜.jpg"]),
              ("cp949", ["보고서_최종.hwp", "탑.jpg"]), ("gbk", ["说明.txt", "照片.jpg"]),
              ("cp1253", ["Σημείωμα.doc", "Αθήνα.jpg"]), ("cp1255", ["קבלה.pdf", "חשבון.doc"]),
              ("cp866", ["ПРИКАЗ.TXT", "Ёлка.jpg"]), ("big5", ["檔案.txt", "報告.doc"])]
FEW_UTF8 = {
    "bg": WORDS["bg"] + MORE["bg"], "el": WORDS["el"] + MORE["el"], "he": WORDS["he"] + MORE["he"],
    "ru": WORDS["ru"] + MORE["ru"], "uk": WORDS["uk"] + MORE["uk"], "pl": WORDS["pl"] + MORE["pl"],
    "fr": WORDS["fr"] + MORE["fr"], "ja": WORDS["ja"] + MORE["ja"], "ko": WORDS["ko"] + MORE["ko"],
    "zh": WORDS["zh"] + MORE["zh"], "vi": WORDS["vi"] + MORE["vi"], "ar": WORDS["ar"] + MORE["ar"],
    "signs": ["invoice «", "report »", "quote “A”", "price €", "Copy ©", "Brand ®", "No №", "50 °C", "a – b",
              "wait…", "·dot", "£ sterling"],
}


def words_of(lang, codec):
    """The words of a language with letters beyond ASCII that the page has."""
    seen = []
    for w in WORDS.get(lang, []) + MORE.get(lang, []):
        if w not in seen and not w.isascii() and encodable(w, codec):
            seen.append(w)
    return seen


def sets():
    """(group, stem, [(name, codec)], formats) for every archive."""
    rng = random.Random(80)
    both = ("zip", "tar")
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
                yield "legacy", f"{codec}-{lang}-{kind}", [(n, codec) for n in names], both
            ten = kinds["ten"]
            utf8 = make_names(rng, WORDS["de"] if lang != "de" else WORDS["ru"], 2)
            yield "legacy", f"{codec}-{lang}-utf8after", [(n, codec) for n in ten] + [(n, "utf-8") for n in utf8], both
            yield "legacy", f"{codec}-{lang}-utf8before", [(n, "utf-8") for n in utf8] + [(n, codec) for n in ten], both
    for lang, words in UTF8_WORDS.items():
        for count in (1, 5, 33, 300):
            for codec, legacy in LEGACY_AFTER:
                names = make_names(rng, words, count)
                yield "mixed", f"utf8-{lang}-{count}-{codec}", [(n, "utf-8") for n in names] + [(legacy, codec)], both
    yield from sweeps()


def sweeps():
    """Every word alone, beside ASCII names, in pairs and in threes, random
    sets of one to three names, folders whose name is valid UTF-8 by chance,
    the cases above, and UTF-8 names beside one or two legacy ones."""
    rng = random.Random(86)
    for codec, languages in SWEEP_PAGES:
        formats = ("zip",) if codec in OEM_PAGES else ("zip", "tar", "cab")
        for lang in languages:
            words = words_of(lang, codec)
            if not words:
                continue
            named = [f"{w}.{rng.choice(EXTENSIONS)}" for w in words]
            for i, name in enumerate(named):
                yield "word-one", f"w1-{codec}-{lang}-{i}", [(name, codec)], formats
                yield "word-ascii", f"wa-{codec}-{lang}-{i}", [(name, codec), (rng.choice(ASCII_NAMES), codec)], ("zip", "tar")
            for i in range(0, len(named) - 1, 2):
                yield "word-two", f"w2-{codec}-{lang}-{i}", [(named[i], codec), (named[i + 1], codec)], formats
            for i in range(0, len(named) - 2, 3):
                yield "word-three", f"w3-{codec}-{lang}-{i}", [(n, codec) for n in named[i:i + 3]], formats
            for i in range(12):
                names = []
                for _ in range(rng.randint(1, 3)):
                    stem = " ".join(rng.choice(words) for _ in range(rng.randint(1, 2)))
                    name = f"{stem}.{rng.choice(EXTENSIONS)}"
                    if name not in names:
                        names.append(name)
                yield "random", f"r-{codec}-{lang}-{i}", [(n, codec) for n in names], ("zip", "tar")
            # Folders whose bytes in the page happen to be valid UTF-8.
            odd = [w for w in words if valid_utf8(encode(w, codec))]
            for i, folder in enumerate(odd[:6]):
                files = [f"{folder}/{rng.choice(words)} {k}.{rng.choice(EXTENSIONS)}" for k in (1, 2)]
                yield "folders", f"f-{codec}-{lang}-{i}", [(folder + "/", codec)] + [(n, codec) for n in files], ("zip", "tar")
    for i, (names, codec) in enumerate(ISSUE_CASES):
        formats = ("zip",) if codec in OEM_PAGES else ("zip", "tar", "cab")
        if any(n.endswith("/") for n in names):
            formats = ("zip", "tar")
        yield "cases", f"case-{i}-{codec}", [(n, codec) for n in names], formats
    for lang, words in FEW_UTF8.items():
        for codec, legacy in FEW_LEGACY:
            count = rng.randint(33, 40)
            names = []
            while len(names) < count:
                a, b = rng.choice(words), rng.choice(words)
                stem = a + b if rng.random() < 0.3 else f"{a} {len(names) + 1}"
                name = f"{stem}.{rng.choice(EXTENSIONS)}"
                if name not in names:
                    names.append(name)
            mixed = [(n, "utf-8") for n in names]
            for k, l in enumerate(legacy[:rng.randint(1, 2)]):
                mixed.insert(rng.randint(0, len(mixed)), (l, codec))
            yield "mixed-few", f"m-{lang}-{codec}", mixed, ("zip", "tar")


# The groups below came later than the ones above and leave them as they
# were: each has its own seed, and their ZIPs say which system made them
# ("version made by" host 0, DOS/Windows, or 3, Unix), as real writers do.
# Formats: "zip-dos" (host 0, as the Windows shell and Windows archivers
# write it), "zip-unix" (host 3, as Info-ZIP writes it), "tar" (GNU, raw name
# bytes), "tar-pax" (python tarfile's default: UTF-8 names in a pax header),
# "cab"; none of them flags UTF-8.
HELD_OUT_2 = importlib.import_module("legacy_name_heldout2").NAMES
HELD_OUT_3 = importlib.import_module("legacy_name_heldout3").NAMES
try:
    HELD_OUT_4 = importlib.import_module("legacy_name_heldout4").NAMES
except ModuleNotFoundError:
    HELD_OUT_4 = {}
try:
    HELD_OUT_5 = importlib.import_module("legacy_name_heldout5").NAMES
except ModuleNotFoundError:
    HELD_OUT_5 = {}
try:
    HELD_OUT_6 = importlib.import_module("legacy_name_heldout6")
except ModuleNotFoundError:
    HELD_OUT_6 = None

EXTRA_WORDS = {
    "sq": ["Përshëndetje", "Shtëpia", "Fëmijët", "Çështja", "Mësuesi", "Kërkesë", "Vërtetim", "Faturë", "Dëshmi",
           "Nënshkrim", "Ëndrra", "Pushime", "Tiranë", "Durrës", "Korçë", "Shkodër", "Gjirokastër", "Llogari",
           "Kontratë", "Pagesë"],
}
WESTERN = ["de", "fr", "es", "pt", "it", "nl", "ca", "sv", "fi", "da", "no", "is"]
CENTRAL = ["pl", "cs", "sk", "hu", "hr", "sl", "ro", "ro-cedilla", "sq"]
# Each language's pages: the ANSI page of Windows (ZIP, TAR, CAB), the OEM
# page the Windows shell writes into ZIPs (only the OEM pages names are read
# in: 437, 852, 866, 874, 932, 936, 949, 950, 1258), and the pages of Unix
# systems (TAR, Info-ZIP ZIP) besides UTF-8.
SYSTEM_PAGES = {lang: ("cp1252", "cp437", ["latin_1", "iso8859_15"]) for lang in WESTERN}
SYSTEM_PAGES.update({lang: ("cp1250", "cp852", ["iso8859_2"]) for lang in CENTRAL})
SYSTEM_PAGES.update({
    "ro": ("cp1250", "cp852", ["iso8859_16"]),
    "ru": ("cp1251", "cp866", ["koi8_r", "iso8859_5"]), "uk": ("cp1251", "cp866", ["koi8_u"]),
    "be": ("cp1251", "cp866", ["iso8859_5"]), "bg": ("cp1251", "cp866", ["iso8859_5", "koi8_r"]),
    "sr": ("cp1251", "cp866", ["iso8859_5"]), "mk": ("cp1251", "cp866", ["iso8859_5"]),
    "tr": ("cp1254", None, ["iso8859_9"]), "lt": ("cp1257", None, ["iso8859_13"]),
    "lv": ("cp1257", None, ["iso8859_13", "iso8859_4"]), "et": ("cp1257", None, ["iso8859_15", "iso8859_13"]),
    "mt": (None, None, ["iso8859_3"]), "eo": (None, None, ["iso8859_3"]), "cy": (None, None, ["iso8859_14"]),
    "se": (None, None, ["iso8859_10"]), "el": ("cp1253", None, ["iso8859_7"]), "he": ("cp1255", None, ["iso8859_8"]),
    "ar": ("cp1256", None, ["iso8859_6"]), "th": ("cp874", "cp874", ["tis_620"]),
    "ja": ("cp932", "cp932", ["euc_jp"]), "zh": ("gbk", "gbk", ["gb18030"]), "ko": ("cp949", "cp949", ["euc_kr"]),
    "tw": ("cp950", "cp950", ["big5"]), "vi": ("cp1258", "cp1258", []),
})
NEW_GROUPS = ("shell", "ansi-dos", "unix", "odd-one", "cases3", "cases4", "held-out-2", "held-out-3", "held-out-4",
              "held-out-5", "held-out-6", "held-out-6-broken")
WINDOWS = ("zip-dos", "tar", "cab")
UNIX = ("tar", "zip-unix")
UNIX_UTF8 = ("tar", "tar-pax", "zip-unix")
SHORT_UTF8 = ["é.txt", "ü.txt", "unicode_ü.txt", "ß.txt", "Ő_354.JPG", "÷ (4).mp3"]
SHORT_BESIDE = [("cp1251", "ru"), ("cp949", "ko"), ("koi8_r", "ru"), ("iso8859_2", "pl"), ("latin_1", "de"),
                ("euc_jp", "ja"), ("gb18030", "zh"), ("cp1252", "fr")]

# One name of another page among names of one page (the odd name ends its
# page with "!": it is right read right or warned of as undecodable).
ODD_MAJORITY = [("shift_jis", "ja"), ("gb18030", "zh"), ("cp949", "ko"), ("big5", "tw"), ("cp1251", "ru")]
ODD_NAMES = [("Entwurf für Ärzte - Übersicht.pdf", "cp1252"), ("Счёт за март.pdf", "cp1251"),
             ("Přihláška na kurz.pdf", "cp1250"), ("見積書.pdf", "shift_jis"), ("보고서_최종.hwp", "cp949")]
ODD_UTF8 = ["de", "fr", "pl", "ru", "el", "ja", "zh", "ko"]

# The single cases of the latest sweep: (names, page, formats).
CASES_3 = [
    *[([n], "utf-8", UNIX_UTF8) for n in ["é.txt", "ü.txt", "unicode_ü.txt", "ß.txt", "über.txt", "café.txt"]],
    *[([n], "cp1257", WINDOWS) for n in ["Atostogų.jpg", "Prašymas.docx", "pažyma.pdf"]],
    (["Rođendan Ivane/", "Rođendan Ivane/IMG_0412.jpg", "Rođendan Ivane/IMG_0413.jpg"], "cp1250", ("zip-dos", "tar")),
    (["Tromsø nordlys/", "Tromsø nordlys/IMG_2231.jpg"], "cp1252", ("zip-dos", "tar")),
    (["Água e luz/", "Água e luz/conta.pdf"], "cp1252", ("zip-dos", "tar")),
    (["Bátsferð.jpg"], "cp1252", WINDOWS), (["høstferien.docx"], "cp1252", WINDOWS),
    (["på takrenner.jpg"], "cp1252", WINDOWS), (["Õed-vennad.jpg"], "cp1257", WINDOWS),
    (["Õed-vennad.jpg"], "iso8859_15", UNIX), (["ค่าเทอม.pdf"], "cp874", WINDOWS),
    (["奶奶的菜谱.docx"], "gbk", WINDOWS), (["План.jpg"], "cp1251", WINDOWS), (["Бланк.docx"], "cp1251", WINDOWS),
    (["Šokolaad ja žürii.txt"], "iso8859_15", UNIX), (["图.txt"], "gb18030", WINDOWS + ("zip-unix",)),
    (["Biên bản họp.docx"], "cp1258", WINDOWS), (["họp.docx"], "cp1258", WINDOWS),
    *[([n], "cp1252", WINDOWS) for n in ["Kørekort.pdf", "Forêt.jpg", "Gioventù.mp3", "Exámenes.pdf"]],
    *[([n], "cp866", ("zip-dos",)) for n in ["ток.txt", "чек.pdf"]],
    # The Windows shell's IBM852, also under the other DOS/Windows host bytes (10 NTFS, 11, 14 VFAT).
    *[([n], "cp852", ("zip-dos", "zip-host10", "zip-host11", "zip-host14"))
      for n in ["rozpočet.xlsx", "Władysławowo.jpg", "župa.pdf"]],
]
# Single words an earlier build read right and a later one did not, from
# the sweep of fresh names: (names, page, formats).
CASES_4 = [
    (["Babiččiny buchty.txt"], "cp1250", ("tar",)), (["Mūzika.mp3"], "cp1257", ("tar", "zip-dos")),
    (["Più.txt"], "cp1252", ("tar",)), (["Koro provası perşembe.txt"], "cp1254", WINDOWS),
    (["Gece fotoğrafçılığı.jpg"], "cp1254", WINDOWS), (["Ragù.docx"], "cp1252", ("zip-dos",)),
    (["Lunedì.docx"], "cp1252", ("zip-dos",)), (["Plajă.jpg"], "cp1250", WINDOWS), (["Ciorbă.docx"], "cp1250", WINDOWS),
    *[([n], "cp437", ("zip-dos",)) for n in ["Papà.jpg", "Tivù.png", "Virtù.pdf"]],
    (["Ők.pdf"], "cp1250", ("tar",)), (["Ñu.doc"], "cp1252", ("tar",)),
]
# UTF-8 names beside legacy ones, from the same sweep: (legacy names, page, UTF-8 name).
CASES_3_BESIDE = [(["Отчёт.doc", "Фото 2.jpg"], "cp1251", "Ő_354.JPG"), (["사진.jpg", "문서.hwp"], "cp949", "÷ (4).mp3")]


def vocab(lang):
    out = []
    for w in WORDS.get(lang, []) + MORE.get(lang, []) + EXTRA_WORDS.get(lang, []):
        if w not in out:
            out.append(w)
    return out


def for_page(name, lang, codec):
    """The name as a writer in this page has it: Romanian s and t with comma
    below become the cedilla letters of the pages that lack them."""
    if lang == "ro" and codec in ("cp1250", "cp852", "iso8859_2"):
        return name.translate(str.maketrans("șțȘȚ", "şţŞŢ"))
    return name


def kinds(rng, group, lang, codec, formats):
    """One name (every word alone), three names, ten names and a folder
    with three files, in one page, for one group."""
    words = [w for w in vocab(lang) if not w.isascii() and encodable(for_page(w, lang, codec), codec)]
    words = [for_page(w, lang, codec) for w in words]
    if len(words) < 3:
        return
    tag = f"{group}-{codec}-{lang}"
    for i, w in enumerate(words):
        yield group, f"{tag}-one-{i}", [(f"{w}.{rng.choice(EXTENSIONS)}", codec)], formats
    for i in range(8):
        yield group, f"{tag}-three-{i}", [(n, codec) for n in make_names(rng, words, 3, (1, 2))], formats
    for i in range(4):
        yield group, f"{tag}-ten-{i}", [(n, codec) for n in make_names(rng, words, 10)], formats
    for i in range(4):
        folder = rng.choice(words)
        files = [f"{folder}/{n}" for n in make_names(rng, words, 3, (1, 2))]
        yield group, f"{tag}-folders-{i}", [(folder + "/", codec)] + [(n, codec) for n in files], formats


def new_sets():
    """(group, stem, [(name, codec)], formats) of the groups "shell",
    "ansi-dos", "unix", "odd-one", "cases3" and "held-out-2"."""
    rng = random.Random(92)
    for lang, (ansi, oem, _) in SYSTEM_PAGES.items():
        if oem:
            yield from kinds(rng, "shell", lang, oem, ("zip-dos",))
    rng = random.Random(93)
    for lang, (ansi, oem, _) in SYSTEM_PAGES.items():
        if ansi:
            yield from kinds(rng, "ansi-dos", lang, ansi, ("zip-dos",))
    yield from unix_sets()
    yield from odd_one_sets()
    for i, (names, codec, formats) in enumerate(CASES_3):
        yield "cases3", f"c3-{i}-{codec}", [(n, codec) for n in names], formats
    for i, (legacy, codec, utf8) in enumerate(CASES_3_BESIDE):
        yield "cases3", f"c3b-{i}-{codec}", [(legacy[0], codec), (utf8, "utf-8"), (legacy[1], codec)], UNIX
    for i, (names, codec, formats) in enumerate(CASES_4):
        yield "cases4", f"c4-{i}-{codec}", [(n, codec) for n in names], formats
    yield from held_out_2_sets()
    yield from held_out_3_sets()
    if HELD_OUT_4:
        yield from held_out_4_sets()
    if HELD_OUT_5:
        yield from held_out_5_sets()
    if HELD_OUT_6:
        yield from held_out_6_sets()


def unix_sets():
    rng = random.Random(94)
    for lang, (_, _, pages) in SYSTEM_PAGES.items():
        for codec in pages:
            yield from kinds(rng, "unix", lang, codec, UNIX)
        yield from kinds(rng, "unix", lang, "utf-8", UNIX_UTF8)
    for i, name in enumerate(SHORT_UTF8):
        yield "unix", f"unix-short-{i}", [(name, "utf-8")], UNIX_UTF8
        for codec, lang in SHORT_BESIDE:
            words = [w for w in vocab(lang) if not w.isascii() and encodable(w, codec)]
            legacy = [(n, codec) for n in make_names(rng, words, 3, (1, 2))]
            legacy.insert(rng.randint(0, 3), (name, "utf-8"))
            yield "unix", f"unix-short-{i}-{codec}-{lang}", legacy, UNIX
        utf8 = [(n, "utf-8") for n in make_names(rng, vocab("de"), 2, (1, 2))]
        yield "unix", f"unix-short-{i}-utf8", utf8 + [(name, "utf-8")], UNIX_UTF8


def odd_one_sets():
    rng = random.Random(95)
    for codec, lang in ODD_MAJORITY:
        words = [w for w in vocab(lang) if not w.isascii() and encodable(w, codec)]
        for k, (odd, odd_codec) in enumerate((n, c) for n, c in ODD_NAMES if c != codec and not (
                c in ("shift_jis", "cp932") and codec in ("shift_jis", "cp932"))):
            names = [(n, codec) for n in make_names(rng, words, 12)]
            names.insert(6 if k % 2 else 12, (odd, odd_codec + "!"))
            yield "odd-one", f"odd-{codec}-{lang}-{odd_codec}", names, WINDOWS
            # Names as a year's files are named: a word or two and a date.
            dated = []
            while len(dated) < 12:
                stem = " ".join(rng.sample(words, rng.randint(1, 2)))
                name = f"{stem} {rng.choice(['2023', '2024', '2024-03', '03.2024', '(1)', '_v2'])}.{rng.choice(EXTENSIONS)}"
                if name not in dated:
                    dated.append(name)
            names = [(n, codec) for n in dated]
            names.insert(rng.randint(0, 12), (odd, odd_codec + "!"))
            yield "odd-one", f"odd-{codec}-{lang}-{odd_codec}-dated", names, WINDOWS
    for lang in ODD_UTF8:
        names = [(n, "utf-8") for n in make_names(rng, [w for w in vocab(lang) if not w.isascii()], 6)]
        k = rng.randrange(6)
        names[k] = (names[k][0], "utf-8-stray!")
        yield "odd-one", f"odd-utf8-{lang}", names, ("zip-unix", "tar", "cab")


def pages_of(lang):
    """The pages a language's names are written in, with the formats that
    write each: the ANSI page as Windows tools write it, the OEM page in
    ZIPs from DOS, the Unix pages, and UTF-8."""
    ansi, oem, unix = SYSTEM_PAGES[lang]
    pages = []
    if ansi:
        pages.append((ansi, WINDOWS))
    if oem and oem != ansi:
        pages.append((oem, ("zip-dos",)))
    return pages + [(codec, UNIX) for codec in unix] + [("utf-8", UNIX_UTF8)]


def held_out_2_sets():
    """Every held-out name alone (a folder with one file in it), in threes,
    and all of a language's names together, in each page of the language."""
    rng = random.Random(96)
    for lang, all_names in HELD_OUT_2.items():
        for codec, formats in pages_of(lang):
            names = [for_page(n, lang, codec) for n in all_names]
            names = [n for n in names if encodable(n, codec)]
            if not names:
                continue
            tag = f"h2-{codec}-{lang}"
            for i, n in enumerate(names):
                if n.isascii():
                    continue
                entries = [n, f"{n}IMG_{1000 + i}.jpg"] if n.endswith("/") else [n]
                yield "held-out-2", f"{tag}-one-{i}", [(e, codec) for e in entries], formats
            files = [n for n in names if not n.endswith("/")]
            shuffled = rng.sample(files, len(files))
            for i in range(0, len(shuffled) - 2, 3):
                yield "held-out-2", f"{tag}-three-{i // 3}", [(n, codec) for n in shuffled[i:i + 3]], formats
            entries = []
            for n in names:
                entries += [n, f"{n}IMG_2000.jpg"] if n.endswith("/") else [n]
            yield "held-out-2", f"{tag}-all", [(e, codec) for e in entries], formats


def held_out_3_sets():
    """Every name of the third held-out list alone, beside a readme, in a
    folder of its own with a readme, in threes and all of a language's names
    together, in each page of the language as held_out_2_sets writes them."""
    yield from held_out_sets("held-out-3", "h3", HELD_OUT_3, random.Random(97), 3000)


def held_out_4_sets():
    """The fourth held-out list, as held_out_3_sets writes the third."""
    yield from held_out_sets("held-out-4", "h4", HELD_OUT_4, random.Random(101), 5000)


def held_out_5_sets():
    """The fifth held-out list, as held_out_3_sets writes the third."""
    yield from held_out_sets("held-out-5", "h5", HELD_OUT_5, random.Random(103), 7000)


def held_out_6_sets():
    """UTF-8 names without the flag in ZIPs of host 0 and CABs: every sign,
    letter and word name alone and beside an ASCII name, and random sets of
    two to five names with ASCII ones ("held-out-6"); and each broken name
    (one 2-byte character's continuation byte made 0xFF) beside one other
    UTF-8 name and beside four, in ZIPs of both hosts, CABs and TARs
    ("held-out-6-broken": right when the broken name is warned of and the
    others read right)."""
    rng = random.Random(107)
    m = HELD_OUT_6
    sound = m.SIGNS + m.LETTERS + m.WORDS
    formats = ("zip-dos", "cab")
    for i, n in enumerate(sound):
        yield "held-out-6", f"h6-one-{i}", [(n, "utf-8")], formats
        yield "held-out-6", f"h6-ascii-{i}", [(n, "utf-8"), (rng.choice(m.ASCII), "utf-8")], formats
    for i in range(300):
        count = rng.randint(2, 5)
        names = rng.sample(sound, rng.randint(1, count))
        names += rng.sample(m.ASCII, count - len(names))
        rng.shuffle(names)
        yield "held-out-6", f"h6-set-{i}", [(n, "utf-8") for n in names], formats
    others = [n for n in sound if n not in m.BROKEN]
    for i, n in enumerate(m.BROKEN):
        for k, count in enumerate((1, 4)):
            names = [(o, "utf-8") for o in rng.sample(others, count)] + [(rng.choice(m.ASCII), "utf-8")] * (k == 1)
            names.insert(rng.randint(0, len(names)), (n, "utf-8-ff!"))
            yield "held-out-6-broken", f"h6b-{i}-{count}", names, ("zip-dos", "zip-unix", "cab", "tar")


def held_out_sets(group, prefix, vocabulary, rng, first_image):
    for lang, all_names in vocabulary.items():
        for codec, formats in pages_of(lang):
            names = [n for n in (for_page(n, lang, codec) for n in all_names) if encodable(n, codec) and not n.isascii()]
            if not names:
                continue
            tag = f"{prefix}-{codec}-{lang}"
            for i, n in enumerate(names):
                folder = n.endswith("/")
                alone = [n, f"{n}IMG_{first_image + i}.jpg"] if folder else [n]
                yield group, f"{tag}-one-{i}", [(e, codec) for e in alone], formats
                yield group, f"{tag}-readme-{i}", [(e, codec) for e in alone] + [("readme.txt", codec)], formats
                box = n if folder else n.rpartition(".")[0] + "/"
                inside = [box, f"{box}readme.txt"] + ([] if folder else [f"{box}{n}"])
                yield group, f"{tag}-folder-{i}", [(e, codec) for e in inside], tuple(
                    f for f in formats if f != "cab")
            files = [n for n in names if not n.endswith("/")]
            shuffled = rng.sample(files, len(files))
            for i in range(0, len(shuffled) - 2, 3):
                yield group, f"{tag}-three-{i // 3}", [(n, codec) for n in shuffled[i:i + 3]], formats
            entries = []
            for n in names:
                entries += [n, f"{n}IMG_{first_image + 1000}.jpg"] if n.endswith("/") else [n]
            yield group, f"{tag}-all", [(e, codec) for e in entries], formats


def valid_utf8(raw):
    try:
        raw.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


class RawName(zipfile.ZipInfo):
    """A ZIP entry whose name is written as its raw bytes, UTF-8 flag clear."""
    __slots__ = ("raw",)

    def _encodeFilenameFlags(self):
        return self.raw, self.flag_bits & ~0x800


def cab_bytes(raw):
    """A cabinet of one stored folder, names as raw bytes (no UTF-8
    attribute), every file "ok"; CAB keeps no folder entries."""
    data = b"ok" * len(raw)
    files = b""
    for i, r in enumerate(raw):
        files += struct.pack("<IIHHHH", 2, 2 * i, 0, 0x5A21, 0x6000, 0x20) + r.replace(b"/", b"\\") + b"\0"
    header_size, folder_size = 36, 8
    first_file = header_size + folder_size
    first_data = first_file + len(files)
    total = first_data + 8 + len(data)
    header = struct.pack("<4sIIIIIBBHHHHH", b"MSCF", 0, total, 0, first_file, 0, 3, 1, 1, len(raw), 0, 86, 0)
    folder = struct.pack("<IHH", first_data, 1, 0)
    block = struct.pack("<IHH", 0, len(data), len(data)) + data
    return header + folder + files + block


def zip_bytes(raw, host=None):
    """host None: python zipfile's own fields (the groups before the host
    mattered); 0, 10, 11, 14: DOS/Windows, "version made by" 2.0 and DOS
    attributes; 3: Unix, 3.0 and Unix modes, as Info-ZIP writes them."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for r in raw:
            info = RawName("x")
            info.raw = r
            folder = r.endswith(b"/")
            if host in (0, 10, 11, 14):
                info.create_system, info.create_version, info.external_attr = host, 20, 0x10 if folder else 0x20
            elif host == 3:
                info.create_system, info.create_version = 3, 30
                info.external_attr = ((0o40755 << 16) | 0x10) if folder else (0o100644 << 16)
            z.writestr(info, b"" if folder else b"ok")
    return buf.getvalue()


def tar_bytes(raw, pax=False):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT if pax else tarfile.GNU_FORMAT,
                      encoding="utf-8", errors="surrogateescape") as t:
        for r in raw:
            info = tarfile.TarInfo(r.decode("utf-8", "surrogateescape"))
            if r.endswith(b"/"):
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            else:
                info.size = 2
                t.addfile(info, io.BytesIO(b"ok"))
    return buf.getvalue()


# format label -> (file name suffix, writer of the raw names)
FORMATS = {
    "zip": (".zip", zip_bytes),
    "tar": (".tar", tar_bytes),
    "cab": (".cab", lambda raw: cab_bytes([r for r in raw if not r.endswith(b"/")])),
    "zip-dos": ("-dos.zip", lambda raw: zip_bytes(raw, 0)),
    "zip-unix": ("-unix.zip", lambda raw: zip_bytes(raw, 3)),
    "tar-pax": ("-pax.tar", lambda raw: tar_bytes(raw, True)),
    **{f"zip-host{host}": (f"-host{host}.zip", lambda raw, host=host: zip_bytes(raw, host)) for host in (10, 11, 14)},
}
# Raised whenever a writer above changes what it writes: archives made by an
# older one are made again.
WRITERS_VERSION = 2


class Archive:
    """One generated archive: its group, file, format label, and for every
    expected entry (NFC path, page, odd)."""
    __slots__ = ("group", "file", "label", "names", "key")

    def __init__(self, group, file, label, names):
        self.group, self.file, self.label, self.names, self.key = group, file, label, names, None


def archives_of(wanted):
    out = []  # (Archive, raw names)
    for group, stem, names, formats in itertools.chain(sets(), new_sets()):
        if wanted and group not in wanted:
            continue
        raw = [encode(n, c) for n, c in names]
        # Small folders: a listing looks beside its archive for other volumes.
        folder = f"{group}/{hashlib.sha1(stem.encode()).hexdigest()[:2]}/"
        for label in formats:
            expected = [(unicodedata.normalize("NFC", n).rstrip("/"), c.rstrip("!"), c.endswith("!"))
                        for n, c in names if not (label == "cab" and n.endswith("/"))]
            out.append((Archive(group, folder + stem + FORMATS[label][0], label, expected), raw))
    return out


def materialise(data, todo):
    """Writes the archives under data (only those missing or changed, each
    by a rename, so that runs may share the folder) and sets each one's key,
    the hash of its bytes. data/made.json keeps, per file, what it was made
    from and its hash, so that a later run neither makes nor reads it again."""
    made_file = data / "made.json"
    made = json.loads(made_file.read_text()) if made_file.exists() else {}
    changed = False
    for archive, raw in todo:
        recipe = hashlib.sha1(repr((WRITERS_VERSION, archive.label, raw)).encode()).hexdigest()
        path = data / archive.file
        known = made.get(archive.file)
        if known and known[0] == recipe and path.exists():
            archive.key = known[1]
            continue
        content = FORMATS[archive.label][1](raw)
        archive.key = hashlib.sha1(content).hexdigest()
        path.parent.mkdir(parents=True, exist_ok=True)
        if not path.exists() or path.read_bytes() != content:
            tmp = path.with_name(f".{path.name}.{os.getpid()}")
            tmp.write_bytes(content)
            os.replace(tmp, path)
        made[archive.file] = [recipe, archive.key]
        changed = True
    if changed:
        tmp = made_file.with_name(f".made.{os.getpid()}")
        tmp.write_text(json.dumps(made))
        os.replace(tmp, made_file)


UNDECODABLE = ": the name holds bytes that could not be decoded, shown as U+FFFD"


def parse_listing(stdout, code):
    """What `l --json` says of an archive: its paths in the archive's order,
    the paths it warns of as undecodable, the encoding it reports and its
    exit code; None when it printed no listing."""
    try:
        doc = json.loads(stdout)
        paths = [e["path"].rstrip("/") for e in sorted(doc["entries"], key=lambda e: e.get("index", 0))]
    except (ValueError, KeyError, TypeError):
        return None
    warned = sorted(w[:-len(UNDECODABLE)].rstrip("/") for w in doc.get("warnings") or [] if w.endswith(UNDECODABLE))
    return {"paths": paths, "warned": warned, "encoding": doc.get("encoding"), "rc": code}


def listed(cli, data, files):
    """The listings of files (under data), one process each."""
    out = []
    for f in files:
        run = subprocess.run([str(cli), "l", "--json", "-q", f], capture_output=True, check=False, cwd=data)
        out.append(parse_listing(run.stdout, run.returncode))
    return out


def listed_many(lister, cli, data, files):
    """The same listings by bench/legacy_name_list's varmo-list-many, many
    archives in one process; what it leaves out (a crash) one process each."""
    run = subprocess.run([str(lister)], input="\n".join(files).encode() + b"\n", capture_output=True, check=False,
                         cwd=data)
    pieces = run.stdout.split(b"\x1e")
    out = []
    for i, f in enumerate(files[:len(pieces) - 1]):
        text = pieces[i].split(b"\n", 1)[1] if i else pieces[i]
        out.append(parse_listing(text, int(pieces[i + 1].split(b"\n", 1)[0])))
    return out + listed(cli, data, files[len(out):])


def lister_of(cli, data):
    """varmo-list-many built from the build folder of a varmo-cli (its
    parent's parent, as build/release/cli/varmo-cli), made again when that
    build's libraries are newer; None when there is no such build folder."""
    build = pathlib.Path(cli).resolve().parent.parent
    libs = [build / "cli/libvarmo_cli.a", build / "core/libvarmo_core.a"]
    script = pathlib.Path(__file__).resolve().parent / "legacy_name_list"
    if not (build / "build.ninja").exists() or not all(lib.exists() for lib in libs):
        return None
    out = data / "drivers" / hashlib.sha1(str(pathlib.Path(cli).resolve()).encode()).hexdigest()[:12]
    exe = out / "varmo-list-many"
    newest = max(p.stat().st_mtime for p in libs + [script / "driver.cpp", pathlib.Path(cli).resolve()])
    if exe.exists() and exe.stat().st_mtime >= newest:
        return exe
    tmp = out.with_name(f"{out.name}.{os.getpid()}")
    made = subprocess.run([str(script / "build.sh"), str(build), str(tmp)], capture_output=True, check=False)
    if made.returncode != 0:
        print(f"{cli}: no varmo-list-many ({made.stderr.decode(errors='replace')[-300:]}), one process each",
              file=sys.stderr)
        return None
    out.mkdir(parents=True, exist_ok=True)
    os.replace(tmp / "varmo-list-many", exe)
    shutil.rmtree(tmp, ignore_errors=True)
    return exe


PAGE_NAMES = {"utf-8": "UTF-8", "cp437": "IBM437", "cp852": "IBM852", "cp866": "IBM866", "cp949": "CP949",
              "latin_1": "ISO-8859-1", "koi8_r": "KOI8-R", "koi8_u": "KOI8-U", "gbk": "GBK", "shift_jis": "Shift_JIS",
              "cp932": "Shift_JIS", "cp950": "Big5", "big5": "Big5", "euc_jp": "EUC-JP", "euc_kr": "EUC-KR",
              "gb18030": "gb18030", "tis_620": "TIS-620", "mac_roman": "macintosh", "mac_cyrillic": "x-mac-cyrillic"}


def page_name(codec):
    if codec in ("utf-8-stray", "utf-8-ff"):
        return "broken UTF-8"
    if codec in PAGE_NAMES:
        return PAGE_NAMES[codec]
    if codec.startswith("cp12") or codec == "cp874":
        return "windows-" + codec[2:]
    return codec.replace("iso8859_", "ISO-8859-")


def judge(archive, listing):
    """None when the listing is right, else the kind of its failure and one
    example. Right: every name read right; an odd name may instead be warned
    of as undecodable, and then no other name may be warned of. A name read
    right with a warning is right elsewhere; a U+FFFD without a warning never."""
    if listing is None:
        return "no listing", ""
    paths, warned = listing["paths"], set(listing["warned"])
    encoding = listing["encoding"] or "no encoding reported"
    by_position = dict(zip((n for n, _, _ in archive.names), paths)) if len(paths) == len(archive.names) else {}

    def example(name):
        got = by_position.get(name)
        return f"{name!r} -> {got!r}" if got is not None else f"{name!r}: {len(paths)} entries for {len(archive.names)}"

    rest = list(paths)
    missing, odd_missing = [], []
    for n, c, odd in sorted(archive.names, key=lambda e: e[2]):  # the sound names first
        if n in rest:
            rest.remove(n)
        else:
            (odd_missing if odd else missing).append((n, c))
    silent = [n for n, _, _ in archive.names if "\ufffd" in by_position.get(n, "") and by_position[n] not in warned]
    if silent or any("\ufffd" in p and p not in warned for p in paths):
        return "U+FFFD without a warning", example(silent[0]) if silent else repr(paths)
    has_odd = any(odd for _, _, odd in archive.names)
    if has_odd and any(n in warned for n, _, odd in archive.names if not odd):
        return "warning on a sound name", example(next(n for n, _, odd in archive.names if not odd and n in warned))
    if missing:
        n, c = missing[0]
        return f"{page_name(c)} read as {encoding}", example(n)
    if odd_missing and any(p not in warned for p in rest):
        n, c = odd_missing[0]
        return f"odd {page_name(c)} name garbled, unwarned (read as {encoding})", example(n)
    if rest and not odd_missing:
        return "extra entries", repr(rest[:2])
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cli", default=str(ROOT / "build/release/cli/varmo-cli"))
    ap.add_argument("--label", default="varmo", help="the name of --cli in the tables")
    ap.add_argument("--before", action="append", default=[], metavar="[LABEL=]CLI",
                    help="another build to compare with (repeatable); its listings are kept under --data")
    ap.add_argument("--data", default=str(ROOT / "bench/data/legacy_name_readings"))
    ap.add_argument("--groups", help="only these groups, comma-separated")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--one-process-each", action="store_true",
                    help="run varmo-cli once per archive instead of bench/legacy_name_list's varmo-list-many")
    ap.add_argument("--show-wrong", action="store_true", help="every build's wrong archives, by group and kind")
    ap.add_argument("--regressions", action="store_true",
                    help="archives a --before build reads right and --cli wrong, by kind of failure")
    ap.add_argument("--examples", type=int, default=6, help="examples per kind of failure (0: all)")
    ap.add_argument("--kinds", type=int, default=0, help="kinds of failure shown per list, commonest first (0: all)")
    args = ap.parse_args()
    warnings.filterwarnings("ignore", "Duplicate name")  # every raw-named entry is "x" to zipfile
    data = pathlib.Path(args.data)
    data.mkdir(parents=True, exist_ok=True)
    builds = [(args.label, args.cli, False)]
    for i, before in enumerate(args.before):
        label, _, cli = before.rpartition("=")
        builds.append((label or ("varmo before" if i == 0 else f"before {i + 1}"), cli, True))
    if len({label for label, _, _ in builds}) < len(builds):
        ap.error("each build needs a label of its own (--label, LABEL=)")
    wanted = set(args.groups.split(",")) if args.groups else None
    todo = archives_of(wanted)
    materialise(data, todo)
    archives = [a for a, _ in todo]
    # The other builds' listings are kept by archive content: they do not change.
    got = {}
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        by_path = {}
        for label, cli, keep in sorted(builds, key=lambda b: not b[2]):  # --cli last: it may be a --before build
            resolved = str(pathlib.Path(cli).resolve())
            cache_file = data / f"listing-{hashlib.sha1(resolved.encode()).hexdigest()[:12]}.json"
            cache = by_path.setdefault(resolved, json.loads(cache_file.read_text()) if keep and cache_file.exists() else {})
            todo_keys = sorted({a.key: a.file for a in archives if a.key not in cache}.items())
            lister = None if args.one_process_each or not todo_keys else lister_of(cli, data)
            chunks = [todo_keys[i:i + 250] for i in range(0, len(todo_keys), 250)]

            def run(chunk, cli=cli, lister=lister):
                files = [f for _, f in chunk]
                return listed_many(lister, cli, data, files) if lister else listed(cli, data, files)

            done = 0
            for chunk, results in zip(chunks, pool.map(run, chunks)):
                for (key, _), result in zip(chunk, results):
                    cache[key] = result
                done += len(chunk)
                if done % 5000 < len(chunk) or done == len(todo_keys):
                    print(f"{label}: {done} of {len(todo_keys)} listed", file=sys.stderr)
                    if keep:
                        tmp = cache_file.with_name(f".{cache_file.name}.{os.getpid()}")
                        tmp.write_text(json.dumps(cache))
                        os.replace(tmp, cache_file)
            for a in archives:
                got[(label, a.file)] = cache[a.key]
    labels = [label for label, _, _ in builds]
    verdict = {(label, a.file): judge(a, got[(label, a.file)]) for label in labels for a in archives}
    counts = {}  # (group, format) -> label -> [right, archives, names misread, names]
    for a in archives:
        for label in labels:
            c = counts.setdefault((a.group, a.label), {}).setdefault(label, [0, 0, 0, 0])
            listing = got[(label, a.file)]
            c[1] += 1
            c[3] += len(a.names)
            if verdict[(label, a.file)] is None:
                c[0] += 1
            else:
                c[2] += sum(1 for n, _, _ in a.names if n not in (listing or {}).get("paths", []))
    this = labels[0]
    print("| group | format | " + " | ".join(f"{label}: right" for label in labels) + f" | names misread ({this}) |")
    print("|---|---|" + "---|" * len(labels) + "---|")
    totals = {}
    for (group, fmt), by in sorted(counts.items()):
        cells = " | ".join(f"{by[label][0]} of {by[label][1]}" for label in labels)
        print(f"| {group} | {fmt} | {cells} | {by[this][2]} of {by[this][3]} |")
        for label in labels:
            t = totals.setdefault(group, {}).setdefault(label, [0, 0])
            t[0] += by[label][0]
            t[1] += by[label][1]
    print("\n| group | archives | " + " | ".join(labels) + " |")
    print("|---|---|" + "---|" * len(labels))
    for group, by in sorted(totals.items()):
        print(f"| {group} | {by[this][1]} | " + " | ".join(str(by[label][0]) for label in labels) + " |")
    pages = {}  # (group, page of the archive's first legacy name) -> label -> [right, archives]
    for a in archives:
        if a.group in NEW_GROUPS:
            page = next((c for n, c, odd in a.names if not odd and not n.isascii()), "ascii")
            for label in labels:
                c = pages.setdefault((a.group, page_name(page)), {}).setdefault(label, [0, 0])
                c[0] += verdict[(label, a.file)] is None
                c[1] += 1
    if pages:
        print("\n| group | page | archives | " + " | ".join(labels) + " |")
        print("|---|---|---|" + "---|" * len(labels))
        for (group, page), by in sorted(pages.items()):
            print(f"| {group} | {page} | {by[this][1]} | " + " | ".join(str(by[label][0]) for label in labels) + " |")
    odd_sets = [a for a in archives if any(odd for _, _, odd in a.names)]
    if odd_sets:
        print("\n| build | odd-one archives right | every other name right | other names right |")
        print("|---|---|---|---|")
        for label in labels:
            whole = others = names = total = 0
            for a in odd_sets:
                listing = got[(label, a.file)] or {"paths": [], "warned": []}
                sound = [n for n, _, odd in a.names if not odd]
                read = [n for n in sound if n in listing["paths"]]
                whole += verdict[(label, a.file)] is None
                others += len(read) == len(sound)
                names += len(read)
                total += len(sound)
            print(f"| {label} | {whole} of {len(odd_sets)} | {others} | {names} of {total} |")
    print("\n| build | U+FFFD without a warning (names) | warnings on sound names | UTF-8 names misread | no listing |")
    print("|---|---|---|---|---|")
    faults = {}
    for label in labels:
        sums = [0, 0, 0, 0]
        for a in archives:
            for i, n in enumerate(name_faults(a, got[(label, a.file)])):
                sums[i] += n
        faults[label] = sums
        print(f"| {label} | " + " | ".join(str(n) for n in sums) + " |")
    if len(labels) > 1:
        print_checks(archives, labels, verdict, totals, pages, faults)
    for label in labels[1:]:
        lost = [a for a in archives if verdict[(label, a.file)] is None and verdict[(this, a.file)] is not None]
        print(f"\nRead right by {label}, wrong in {this}: {len(lost)}")
        if not args.regressions:
            for a in lost[:20]:
                print(f"  {a.file}: {verdict[(this, a.file)][0]}: {verdict[(this, a.file)][1]}")
    if args.regressions:
        lost = [a for a in archives if verdict[(this, a.file)] is not None
                and any(verdict[(label, a.file)] is None for label in labels[1:])]
        print(f"\n## Regressions: read right by {' or '.join(labels[1:])}, wrong in {this}: {len(lost)}")
        per_group = {}
        for a in lost:
            per_group[a.group] = per_group.get(a.group, 0) + 1
        print("By group: " + ", ".join(f"{group} {n}" for group, n in sorted(per_group.items())) + "\n")
        show_by_kind(lost, this, labels, verdict, args.examples, args.kinds)
    if args.show_wrong:
        for label in labels:
            wrong = [a for a in archives if verdict[(label, a.file)] is not None]
            print(f"\n## Wrong in {label}: {len(wrong)}")
            for group in sorted({a.group for a in wrong}):
                print(f"\n### {group}")
                show_by_kind([a for a in wrong if a.group == group], label, labels, verdict, args.examples, args.kinds)
    return 0


def name_faults(archive, listing):
    """Names shown with U+FFFD but not warned of; sound names warned of
    (read right, or read in a page that cannot decode them: matched by
    position, else all warned names but the odd ones); UTF-8 names not read
    as such; and 1 when there is no listing."""
    if listing is None:
        return 0, 0, 0, 1
    paths, warned = listing["paths"], set(listing["warned"])
    silent = sum(1 for p in paths if "\ufffd" in p and p not in warned)
    if len(paths) == len(archive.names):
        warned_sound = sum(1 for (_, _, odd), p in zip(archive.names, paths) if p in warned and not odd)
    else:
        warned_sound = max(0, len(warned) - sum(1 for _, _, odd in archive.names if odd))
    utf8 = sum(1 for n, c, odd in archive.names if c == "utf-8" and not odd and n not in paths)
    return silent, warned_sound, utf8, 0


def print_checks(archives, labels, verdict, totals, pages, faults):
    """The bar for --cli against the --before builds: per group at
    least as many archives right as the best of them; of the archives any of
    them reads right, at most about 1 % wrong; the shell's IBM852 ZIPs at
    least as many as the best of them (the goal: nine in ten); every odd-one
    archive right; no UTF-8 name misread, no U+FFFD unwarned, no warning on a
    sound name."""
    this, before = labels[0], labels[1:]
    print(f"\n## Checks of {this} against {', '.join(before)}\n")
    print("| group | right | best before | lost of those any before reads right | check |")
    print("|---|---|---|---|---|")
    for group, by in sorted(totals.items()):
        best = max(by[label][0] for label in before)
        known = [a for a in archives if a.group == group and any(verdict[(label, a.file)] is None for label in before)]
        lost = sum(1 for a in known if verdict[(this, a.file)] is not None)
        share = lost / len(known) if known else 0
        ok = by[this][0] >= best and share <= 0.01
        print(f"| {group} | {by[this][0]} | {best} | {lost} of {len(known)} ({100 * share:.1f} %) | {'ok' if ok else 'FAIL'} |")
    print("\n| group | " + " | ".join(f"lost of {label}'s right" for label in before) + " |")
    print("|---|" + "---|" * len(before))
    for group in sorted(totals):
        cells = []
        for label in before:
            known = [a for a in archives if a.group == group and verdict[(label, a.file)] is None]
            lost = sum(1 for a in known if verdict[(this, a.file)] is not None)
            cells.append(f"{lost} of {len(known)}")
        print(f"| {group} | " + " | ".join(cells) + " |")
    shell = pages.get(("shell", "IBM852"))
    if shell:
        best = max(shell[label][0] for label in before)
        print(f"\nShell IBM852 ZIPs: {shell[this][0]} of {shell[this][1]} right (best before {best}; nine in ten is "
              f"{-(-9 * shell[this][1] // 10)}): {'ok' if shell[this][0] >= best else 'FAIL'}")
    odd = totals.get("odd-one")
    if odd:
        print(f"Odd-one archives right: {odd[this][0]} of {odd[this][1]}: {'ok' if odd[this][0] == odd[this][1] else 'FAIL'}")
    silent, warned_sound, utf8, none = faults[this]
    print(f"UTF-8 names misread {utf8}, U+FFFD unwarned {silent}, warnings on sound names {warned_sound}, "
          f"no listing {none}: {'ok' if not (utf8 or silent or warned_sound or none) else 'FAIL'}")


def show_by_kind(archives, label, labels, verdict, examples, kinds=0):
    by_kind = {}
    for a in archives:
        by_kind.setdefault(verdict[(label, a.file)][0], []).append(a)
    ordered = sorted(by_kind.items(), key=lambda kv: (-len(kv[1]), kv[0]))
    for kind, these in ordered[:kinds or None]:
        print(f"- {kind}: {len(these)}")
        for a in these[:examples or None]:
            right_in = [other for other in labels if other != label and verdict[(other, a.file)] is None]
            print(f"    {a.file}: {verdict[(label, a.file)][1]}" + (f" (right in {', '.join(right_in)})" if right_in else ""))
    rest = ordered[kinds:] if kinds else []
    if rest:
        print(f"- {len(rest)} more kinds of failure: {sum(len(these) for _, these in rest)} archives")


if __name__ == "__main__":
    sys.exit(main())
