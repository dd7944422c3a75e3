#!/usr/bin/env python3
"""How many generated legacy-name archives each build lists right. By hand,
never in CI:

  bench/legacy_name_readings.py [--cli build/release/cli/varmo-cli]
                                [--before [LABEL=]OTHER-VARMO-CLI ...]
                                [--groups G1,G2] [--jobs 4] [--data DIR]
                                [--show-wrong]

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
ZIPs are written without the UTF-8 flag (python3 zipfile, raw name bytes),
TARs as GNU TAR (python3 tarfile), CABs by a small writer here (one stored
folder, no UTF-8 attribute). An archive is right when `l --json` lists
exactly its names (folders included). The table gives per group and format
the archives right for each build, and lists the archives another build read
right and this one does not. The listings of the other builds are kept under
--data (they do not change), so a run after a change lists only this build's.
"""
import argparse
import concurrent.futures
import hashlib
import io
import json
import pathlib
import random
import struct
import subprocess
import sys
import tarfile
import unicodedata
import warnings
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


def write_cab(path, raw):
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
    path.write_bytes(header + folder + files + block)


def write(data, stem, names, formats):
    raw = [encode(n, c) for n, c in names]
    if "zip" in formats:
        with zipfile.ZipFile(data / f"{stem}.zip", "w") as z:
            for r in raw:
                info = RawName("x")
                info.raw = r
                z.writestr(info, b"" if r.endswith(b"/") else b"ok")
    if "tar" in formats:
        with tarfile.open(data / f"{stem}.tar", "w", format=tarfile.GNU_FORMAT, encoding="utf-8",
                          errors="surrogateescape") as t:
            for r in raw:
                info = tarfile.TarInfo(r.decode("utf-8", "surrogateescape"))
                if r.endswith(b"/"):
                    info.type = tarfile.DIRTYPE
                    t.addfile(info)
                else:
                    info.size = 2
                    t.addfile(info, io.BytesIO(b"ok"))
    if "cab" in formats:
        write_cab(data / f"{stem}.cab", [r for r in raw if not r.endswith(b"/")])


def listed(cli, path):
    out = subprocess.run([str(cli), "l", "--json", "-q", str(path)], capture_output=True, check=False)
    try:
        return sorted(e["path"].rstrip("/") for e in json.loads(out.stdout)["entries"])
    except (ValueError, KeyError):
        return None


def expected_paths(names, ext):
    return sorted(unicodedata.normalize("NFC", n).rstrip("/") for n, _ in names
                  if not (ext == "cab" and n.endswith("/")))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cli", default=str(ROOT / "build/release/cli/varmo-cli"))
    ap.add_argument("--before", action="append", default=[], metavar="[LABEL=]CLI",
                    help="another build to compare with (repeatable); its listings are kept under --data")
    ap.add_argument("--data", default=str(ROOT / "bench/data/legacy_name_readings"))
    ap.add_argument("--groups", help="only these groups, comma-separated")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--show-wrong", action="store_true")
    args = ap.parse_args()
    warnings.filterwarnings("ignore", "Duplicate name")  # every raw-named entry is "x" to zipfile
    data = pathlib.Path(args.data)
    data.mkdir(parents=True, exist_ok=True)
    builds = [("varmo", args.cli)]
    for i, before in enumerate(args.before):
        label, _, cli = before.rpartition("=")
        builds.append((label or ("varmo before" if i == 0 else f"before {i + 1}"), cli))
    wanted = set(args.groups.split(",")) if args.groups else None
    archives = []  # (group, file, expected)
    for group, stem, names, formats in sets():
        if wanted and group not in wanted:
            continue
        write(data, stem, names, formats)
        for ext in formats:
            archives.append((group, f"{stem}.{ext}", expected_paths(names, ext)))
    # The other builds' listings are kept by archive content: they do not change.
    got = {}
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for label, cli in builds:
            cache_file = data / f"listed-{hashlib.sha1(str(pathlib.Path(cli).resolve()).encode()).hexdigest()[:12]}.json"
            cache = json.loads(cache_file.read_text()) if label != "varmo" and cache_file.exists() else {}
            keys = {f: hashlib.sha1((data / f).read_bytes()).hexdigest() for _, f, _ in archives}
            todo = [f for _, f, _ in archives if keys[f] not in cache]
            for f, result in zip(todo, pool.map(lambda f: listed(cli, data / f), todo)):
                cache[keys[f]] = result
            if label != "varmo":
                cache_file.write_text(json.dumps(cache))
            for _, f, _ in archives:
                got[(label, f)] = cache[keys[f]]
    counts = {}  # (group, format) -> label -> [right, archives, misread, names]
    right = {label: set() for label, _ in builds}
    wrong_lines = {label: {} for label, _ in builds}
    for group, f, expected in archives:
        ext = f.rsplit(".", 1)[1]
        for label, _ in builds:
            c = counts.setdefault((group, ext), {}).setdefault(label, [0, 0, 0, 0])
            listing = got[(label, f)]
            c[1] += 1
            c[3] += len(expected)
            if listing == expected:
                c[0] += 1
                right[label].add(f)
            else:
                c[2] += len(set(expected) - set(listing or []))
                wrong_lines[label][f] = " | ".join(sorted(set(listing or []) - set(expected))[:4])
    labels = [label for label, _ in builds]
    print("| group | format | " + " | ".join(f"{label}: right" for label in labels) + " | names misread (varmo) |")
    print("|---|---|" + "---|" * len(labels) + "---|")
    for (group, ext), by in sorted(counts.items()):
        cells = " | ".join(f"{by[label][0]} of {by[label][1]}" for label in labels)
        print(f"| {group} | {ext} | {cells} | {by['varmo'][2]} of {by['varmo'][3]} |")
    for label in labels[1:]:
        lost = sorted(right[label] - right["varmo"])
        print(f"\nRead right by {label}, wrong now: {len(lost)}")
        for f in lost:
            print(f"  {f}: {wrong_lines['varmo'][f]}")
    if args.show_wrong:
        for label in labels:
            print(f"\nWrong in {label}: {len(wrong_lines[label])}")
            for f, line in wrong_lines[label].items():
                print(f"  {f}: {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
