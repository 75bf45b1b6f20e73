/*
 * Holds the program's own wording in four languages and answers lookups by key. Each row carries
 * one key with its Russian, English, French and German texts, and the rows sit in four constant
 * groups that are checked while the program is being built. A lookup finds the row for a key, then
 * picks the field for a language code; an unknown key comes back as its own text and an unknown
 * language gets English. The interface language is taken from the system's preferred localization,
 * cut down to one of the four codes and kept for the rest of the run. Placeholders such as {name}
 * or {count} are returned unfilled.
 */
#include "lib/texts.hpp"

#include "base/utf8.hpp"
#include "platform/locale.hpp"

#include <cstddef>
#include <iterator>
#include <string>

namespace lib {

namespace {

// Rows are {key, Russian, English, French, German}. French puts a no-break space (written \u00A0 so
// it can be seen) before "?" and ":" and inside « »; English uses ’ for the apostrophe.

// Application, Edit, View, Window and Help menus, with the agent's and the assistant's menu items.
constexpr TextRow k_menu_rows[] = {
    {"about", "О программе {name}", "About {name}", "À propos de {name}", "Über {name}"},
    {"about.comments", "Корпоративный мессенджер.", "Corporate messenger.", "Messagerie d’entreprise.",
     "Messenger für Unternehmen."},
    {"services", "Службы", "Services", "Services", "Dienste"},
    {"hide", "Скрыть {name}", "Hide {name}", "Masquer {name}", "{name} ausblenden"},
    {"hideOthers", "Скрыть остальные", "Hide Others", "Masquer les autres", "Andere ausblenden"},
    {"showAll", "Показать все", "Show All", "Tout afficher", "Alle einblenden"},
    {"quit", "Завершить {name}", "Quit {name}", "Quitter {name}", "{name} beenden"},
    {"file", "&Файл", "&File", "&Fichier", "&Datei"},
    {"exit", "Выход", "Exit", "Quitter", "Beenden"},
    {"tray.open", "Открыть Murmurly", "Open Murmurly", "Ouvrir Murmurly", "Murmurly öffnen"},
    {"edit", "&Правка", "&Edit", "&Édition", "&Bearbeiten"},
    {"undo", "Отменить", "Undo", "Annuler", "Widerrufen"},
    {"redo", "Повторить", "Redo", "Rétablir", "Wiederholen"},
    {"cut", "Вырезать", "Cut", "Couper", "Ausschneiden"},
    {"copy", "Скопировать", "Copy", "Copier", "Kopieren"},
    {"paste", "Вставить", "Paste", "Coller", "Einsetzen"},
    {"selectAll", "Выбрать все", "Select All", "Tout sélectionner", "Alles auswählen"},
    {"pastePlain", "Вставить и сохранить стиль", "Paste and Match Style", "Coller et adapter le style",
     "Einsetzen und Stil anpassen"},
    {"spelling", "Правописание и грамматика", "Spelling and Grammar", "Orthographe et grammaire",
     "Rechtschreibung und Grammatik"},
    {"spelling.show", "Показать правописание и грамматику", "Show Spelling and Grammar",
     "Afficher l’orthographe et la grammaire", "Rechtschreibung und Grammatik einblenden"},
    {"spelling.check", "Проверить документ сейчас", "Check Document Now", "Vérifier le document maintenant",
     "Dokument jetzt prüfen"},
    {"spelling.typing", "Проверять правописание при вводе", "Check Spelling While Typing",
     "Vérifier l’orthographe lors de la frappe", "Rechtschreibung während der Eingabe prüfen"},
    {"spelling.grammar", "Проверять грамматику и правописание", "Check Grammar With Spelling",
     "Vérifier la grammaire et l’orthographe", "Grammatik mit Rechtschreibung prüfen"},
    {"spelling.correct", "Автоматически исправлять правописание", "Correct Spelling Automatically",
     "Corriger l’orthographe automatiquement", "Rechtschreibung automatisch korrigieren"},
    {"substitutions", "Автозамена", "Substitutions", "Substitutions", "Ersetzungen"},
    {"substitutions.show", "Показать автозамену", "Show Substitutions", "Afficher les substitutions",
     "Ersetzungen einblenden"},
    {"substitutions.smartCopy", "Смарт-копирование и вставка", "Smart Copy/Paste", "Copier-coller intelligent",
     "Intelligentes Kopieren/Einsetzen"},
    {"substitutions.quotes", "Смарт-кавычки", "Smart Quotes", "Guillemets intelligents",
     "Intelligente Anführungszeichen"},
    {"substitutions.dashes", "Смарт-тире", "Smart Dashes", "Tirets intelligents", "Intelligente Gedankenstriche"},
    {"substitutions.text", "Замена текста", "Text Replacement", "Remplacement de texte", "Textersetzung"},
    {"view", "&Вид", "&View", "&Présentation", "&Darstellung"},
    {"reload", "Обновить страницу", "Reload Page", "Recharger la page", "Seite neu laden"},
    {"home", "Назад в {name}", "Back to {name}", "Retour à {name}", "Zurück zu {name}"},
    {"back", "Назад", "Back", "Précédent", "Zurück"},
    {"forward", "Вперёд", "Forward", "Suivant", "Vorwärts"},
    {"zoom.actual", "Фактический размер", "Actual Size", "Taille réelle", "Originalgröße"},
    {"zoom.in", "Увеличить", "Zoom In", "Agrandir", "Vergrößern"},
    {"zoom.out", "Уменьшить", "Zoom Out", "Réduire", "Verkleinern"},
    {"fullscreen", "Войти в полноэкранный режим", "Enter Full Screen", "Passer en plein écran",
     "Vollbildmodus aktivieren"},
    {"window", "&Окно", "&Window", "&Fenêtre", "&Fenster"},
    {"minimize", "Свернуть", "Minimize", "Placer dans le Dock", "Im Dock ablegen"},
    {"zoom", "Изменить масштаб", "Zoom", "Réduire/agrandir", "Zoomen"},
    {"closeWindow", "Закрыть окно", "Close Window", "Fermer la fenêtre", "Fenster schließen"},
    {"bringAllToFront", "Все окна — на передний план", "Bring All to Front", "Tout ramener au premier plan",
     "Alle nach vorne bringen"},
    {"claude.tools", "Разрешить Claude работать с файлами и терминалом", "Allow Claude to Use Files and Terminal",
     "Autoriser Claude à utiliser les fichiers et le Terminal", "Claude Zugriff auf Dateien und Terminal erlauben"},
    {"zephyn.files", "Разрешить Зефину работать с файлами", "Allow Zephyn to Use Files",
     "Autoriser Zephyn à utiliser les fichiers", "Zephyn Zugriff auf Dateien erlauben"},
    {"zephyn.folder", "Дать Зефину папку…", "Give Zephyn a Folder…", "Donner un dossier à Zephyn…",
     "Zephyn einen Ordner geben…"},
    {"help", "&Справка", "&Help", "&Aide", "&Hilfe"},
    {"logs", "Показать журналы", "Show Logs", "Afficher les journaux", "Protokolle anzeigen"},
};

// Call notification actions, leave and quit questions, consent dialogs, downloads, Dock and call window. The
// consent dialogs name the machine as this computer: the program runs on Linux.
constexpr TextRow k_dialog_rows[] = {
    {"call.accept", "Принять", "Accept", "Accepter", "Annehmen"},
    {"call.decline", "Отклонить", "Decline", "Refuser", "Ablehnen"},
    {"leave.title", "Покинуть страницу?", "Leave this page?", "Quitter cette page\u00A0?", "Diese Seite verlassen?"},
    {"leave.text", "Внесённые изменения могут не сохраниться.", "Changes you made may not be saved.",
     "Les modifications que vous avez apportées ne seront peut-être pas enregistrées.",
     "Vorgenommene Änderungen werden möglicherweise nicht gespeichert."},
    {"leave.yes", "Покинуть", "Leave", "Quitter", "Verlassen"},
    {"leave.no", "Остаться", "Stay", "Rester", "Bleiben"},
    {"quit.title", "Вы в звонке. Выйти?", "You’re in a call. Quit?", "Vous êtes en appel. Quitter\u00A0?",
     "Sie sind in einem Anruf. Beenden?"},
    {"quit.text", "Вы покинете звонок.", "You will leave the call.", "Vous quitterez l’appel.",
     "Sie verlassen dann den Anruf."},
    {"quit.yes", "Выйти", "Quit", "Quitter", "Beenden"},
    {"quit.no", "Отмена", "Cancel", "Annuler", "Abbrechen"},
    {"quit.claude.title", "Claude ещё отвечает. Выйти?", "Claude is still answering. Quit?",
     "Claude est encore en train de répondre. Quitter\u00A0?", "Claude antwortet noch. Beenden?"},
    {"quit.claude.text", "Ответ Claude прервётся.", "Claude’s answer will stop.", "La réponse de Claude s’arrêtera.",
     "Die Antwort von Claude wird abgebrochen."},
    {"claude.tools.title", "Разрешить Claude работать с файлами и терминалом?",
     "Allow Claude to use files and Terminal?", "Autoriser Claude à utiliser les fichiers et le Terminal\u00A0?",
     "Claude Zugriff auf Dateien und Terminal erlauben?"},
    {"claude.tools.text",
     "Когда вы просите Claude в Murmurly, он сможет менять файлы и запускать команды в терминале этого компьютера — "
     "от вашего имени, с вашими правами.",
     "When you ask Claude in Murmurly, it will be able to change files and run commands in Terminal on this computer — "
     "as you, with your permissions.",
     "Quand vous le demandez à Claude dans Murmurly, il pourra modifier des fichiers et exécuter des commandes "
     "dans le Terminal de cet ordinateur — en votre nom, avec vos autorisations.",
     "Wenn Sie Claude in Murmurly darum bitten, kann Claude Dateien ändern und Befehle im Terminal dieses Computers "
     "ausführen — in Ihrem Namen, mit Ihren Rechten."},
    {"claude.tools.yes", "Разрешить", "Allow", "Autoriser", "Erlauben"},
    {"claude.tools.no", "Отмена", "Cancel", "Annuler", "Abbrechen"},
    {"claude.folder.title", "Папка для Claude", "A Folder for Claude", "Un dossier pour Claude",
     "Ein Ordner für Claude"},
    {"zephyn.files.title", "Разрешить Зефину работать с файлами?", "Allow Zephyn to use files?",
     "Autoriser Zephyn à utiliser les fichiers\u00A0?", "Zephyn Zugriff auf Dateien erlauben?"},
    {"zephyn.files.text",
     "Зефин в Murmurly сможет читать файлы в папках, которые вы сами выберете на этом компьютере. Менять, перемещать "
     "и удалять их — только после вашего подтверждения в чате.",
     "Zephyn in Murmurly will be able to read files in the folders you choose on this computer. It changes, moves or "
     "deletes them only after you confirm in the chat.",
     "Zephyn dans Murmurly pourra lire les fichiers des dossiers que vous choisirez sur cet ordinateur. Il ne les "
     "modifie, ne les déplace ou ne les supprime qu’après votre confirmation dans la discussion.",
     "Zephyn in Murmurly kann Dateien in den Ordnern lesen, die Sie auf diesem Computer auswählen. Ändern, "
     "verschieben oder löschen wird es sie nur, nachdem Sie im Chat zugestimmt haben."},
    {"zephyn.folder.title", "Папка для Зефина", "A Folder for Zephyn", "Un dossier pour Zephyn",
     "Ein Ordner für Zephyn"},
    {"zephyn.write.title", "Разрешить Зефину менять файлы в папке «{name}»?",
     "Allow Zephyn to change files in “{name}”?",
     "Autoriser Zephyn à modifier les fichiers du dossier «\u00A0{name}\u00A0»\u00A0?",
     "Zephyn erlauben, Dateien in „{name}“ zu ändern?"},
    // The dialog shows the folder's path on its own line above the request.
    {"zephyn.write.text",
     "{path}\n\nЗефин просит изменить, переместить или удалить файлы в этой папке. Разрешение действует для неё, "
     "пока вы её не отзовёте.",
     "{path}\n\nZephyn asks to change, move or delete files in this folder. The permission lasts for this folder "
     "until you take it back.",
     "{path}\n\nZephyn demande à modifier, déplacer ou supprimer des fichiers dans ce dossier. L’autorisation "
     "vaut pour ce dossier jusqu’à ce que vous le lui retiriez.",
     "{path}\n\nZephyn möchte Dateien in diesem Ordner ändern, verschieben oder löschen. Die Erlaubnis gilt für "
     "diesen Ordner, bis Sie ihn zurücknehmen."},
    {"claude.bypass.title", "Разрешить Claude работать без вопросов?", "Let Claude work without asking?",
     "Laisser Claude travailler sans demander\u00A0?", "Claude ohne Nachfrage arbeiten lassen?"},
    {"claude.bypass.text",
     "Обход разрешений: когда вы просите Claude в Murmurly, он будет менять файлы, запускать команды в терминале "
     "и пользоваться любыми своими инструментами на этом компьютере без вопросов — от вашего имени, с вашими правами.",
     "Bypass permissions: when you ask Claude in Murmurly, it will change files, run commands in Terminal and use "
     "any of its tools on this computer without asking — as you, with your permissions.",
     "Contournement des autorisations\u00A0: quand vous le demandez à Claude dans Murmurly, il modifiera des "
     "fichiers, exécutera des commandes dans le Terminal et utilisera n’importe lequel de ses outils sur cet "
     "ordinateur sans demander — en votre nom, avec vos autorisations.",
     "Berechtigungen umgehen: Wenn Sie Claude in Murmurly darum bitten, ändert Claude Dateien, führt Befehle im "
     "Terminal aus und nutzt jedes seiner Werkzeuge auf diesem Computer ohne Nachfrage — in Ihrem Namen, mit Ihren "
     "Rechten."},
    {"download.done", "Файл скачан", "File downloaded", "Fichier téléchargé", "Datei geladen"},
    // The same words as the page's own download notice.
    {"download.reveal", "Показать в Finder", "Show in Finder", "Afficher dans le Finder", "Im Finder zeigen"},
    {"download.saved", "Файл {file} сохранён", "{file} saved", "Fichier {file} enregistré", "Datei {file} gespeichert"},
    {"unread.one", "{count} непрочитанное сообщение", "{count} unread message", "{count} message non lu",
     "{count} ungelesene Nachricht"},
    // The count-first form would need three Russian plural forms; the label form needs one.
    {"unread.many", "Непрочитанных сообщений: {count}", "{count} unread messages", "{count} messages non lus",
     "{count} ungelesene Nachrichten"},
    {"call.window", "Звонок — Murmurly", "Call — Murmurly", "Appel — Murmurly", "Anruf — Murmurly"},
    {"logs.unopened.title", "Не удалось открыть папку журналов", "The log folder could not be opened",
     "Impossible d’ouvrir le dossier des journaux", "Der Protokollordner konnte nicht geöffnet werden"},
    {"logs.unopened.text", "Не найдено приложение, которое открывает папки. Журналы лежат в папке {path}.",
     "No application that opens folders was found. The logs are in {path}.",
     "Aucune application qui ouvre les dossiers n’a été trouvée. Les journaux se trouvent dans {path}.",
     "Es wurde keine Anwendung gefunden, die Ordner öffnet. Die Protokolle liegen in {path}."},
};

// The update menu item, button, panels and their answers.
constexpr TextRow k_update_rows[] = {
    {"updates", "Проверить обновления…", "Check for Updates…", "Rechercher des mises à jour…", "Nach Updates suchen…"},
    {"updates.title", "Обновления Murmurly", "Murmurly Updates", "Mises à jour de Murmurly", "Murmurly-Updates"},
    {"updates.whatsNew", "Что нового", "What’s New", "Nouveautés", "Neuigkeiten"},
    {"updates.notesUnavailable", "Заметки к этой версии недоступны.", "Release notes are unavailable for this version.",
     "Les notes de version de cette version ne sont pas disponibles.",
     "Für diese Version sind keine Versionshinweise verfügbar."},
    {"updates.none", "Обновлений нет.", "No updates available.", "Aucune mise à jour disponible.",
     "Keine Updates verfügbar."},
    {"updates.failed", "Не удалось обновить Murmurly.", "Couldn’t update Murmurly.",
     "Impossible de mettre à jour Murmurly.", "Murmurly konnte nicht aktualisiert werden."},
    {"updates.checking", "Обновления уже проверяются…", "Already checking for updates…",
     "Recherche de mises à jour déjà en cours…", "Es wird bereits nach Updates gesucht…"},
    {"updates.downloading", "Загрузка обновления…", "Downloading Update…", "Téléchargement de la mise à jour…",
     "Update wird geladen…"},
    {"updates.relaunch", "Перезапустить и обновить до версии {version}", "Restart to Update to {version}",
     "Redémarrer pour passer à la version {version}", "Neu starten, um auf {version} zu aktualisieren"},
    {"updates.button", "Перезапустить для обновления", "Relaunch to Update", "Relancer pour mettre à jour",
     "Zum Aktualisieren neu starten"},
    {"updates.buttonShort", "Обновить", "Update", "Mettre à jour", "Aktualisieren"},
    {"updates.installPassword", "Установить версию {version}…", "Install Version {version}…",
     "Installer la version {version}…", "Version {version} installieren…"},
    {"updates.readyNow", "Murmurly {version} готов к установке.", "Murmurly {version} is ready to install.",
     "Murmurly {version} est prêt à être installé.", "Murmurly {version} ist bereit zur Installation."},
    {"updates.relaunchNow", "Перезапустить", "Relaunch", "Relancer", "Neu starten"},
    {"updates.installNow", "Установить", "Install", "Installer", "Installieren"},
    {"updates.later", "Позже", "Later", "Plus tard", "Später"},
    {"updates.afterCall", "Перезапустить Murmurly можно будет после звонка.",
     "You can relaunch Murmurly after the call.", "Vous pourrez relancer Murmurly après l’appel.",
     "Sie können Murmurly nach dem Anruf neu starten."},
    {"updates.move", "Чтобы получать обновления, перенесите Murmurly в папку «Программы».",
     "To get updates, move Murmurly to the Applications folder.",
     "Pour recevoir les mises à jour, déplacez Murmurly dans le dossier Applications.",
     "Um Updates zu erhalten, verschieben Sie Murmurly in den Ordner „Programme“."},
    {"updates.installFailed", "Не удалось установить обновление.", "Couldn’t install the update.",
     "Impossible d’installer la mise à jour.", "Das Update konnte nicht installiert werden."},
    // The command goes on its own line after an empty one so that it can be read and copied whole.
    {"updates.aptUpgrade", "Чтобы обновить Murmurly, выполните в терминале команду:\n\n{command}",
     "To update Murmurly, run this command in Terminal:\n\n{command}",
     "Pour mettre à jour Murmurly, exécutez cette commande dans le Terminal\u00A0:\n\n{command}",
     "Um Murmurly zu aktualisieren, führen Sie diesen Befehl im Terminal aus:\n\n{command}"},
    {"updates.aptAdd",
     "Чтобы получать обновления Murmurly, добавьте его источник пакетов — выполните в терминале команду:\n\n{command}",
     "To get updates of Murmurly, add its package source by running this command in Terminal:\n\n{command}",
     "Pour recevoir les mises à jour de Murmurly, ajoutez sa source de paquets en exécutant cette commande dans "
     "le Terminal\u00A0:\n\n{command}",
     "Um Updates für Murmurly zu erhalten, fügen Sie seine Paketquelle hinzu, indem Sie diesen Befehl im Terminal "
     "ausführen:\n\n{command}"},
    {"updates.available", "Доступна версия Murmurly {version}", "Murmurly {version} is available",
     "Murmurly {version} est disponible", "Murmurly {version} ist verfügbar"},
    {"updates.offer.ready", "У вас версия {current}. Обновление загружено и установится, когда вы завершите Murmurly.",
     "You have version {current}. The update is downloaded and will install when you quit Murmurly.",
     "Vous avez la version {current}. La mise à jour est téléchargée et s’installera quand vous quitterez "
     "Murmurly.",
     "Sie haben Version {current}. Das Update ist geladen und wird installiert, wenn Sie Murmurly beenden."},
    {"updates.offer.password", "У вас версия {current}. Для установки нужен пароль администратора.",
     "You have version {current}. Installing it needs an administrator’s password.",
     "Vous avez la version {current}. Son installation demande le mot de passe d’un administrateur.",
     "Sie haben Version {current}. Für die Installation ist ein Administratorpasswort nötig."},
    {"updates.offer.installed", "Версия {version} установлена и откроется при следующем запуске Murmurly.",
     "Version {version} is installed and will open the next time you start Murmurly.",
     "La version {version} est installée et s’ouvrira au prochain démarrage de Murmurly.",
     "Version {version} ist installiert und öffnet sich beim nächsten Start von Murmurly."},
    {"updates.upToDate", "У вас последняя версия", "You’re up to date", "Vous êtes à jour",
     "Sie sind auf dem neuesten Stand"},
    {"updates.newest", "Murmurly {current} — последняя версия.", "Murmurly {current} is the newest version.",
     "Murmurly {current} est la version la plus récente.", "Murmurly {current} ist die neueste Version."},
    {"updates.failed.title", "Не удалось проверить обновления", "Couldn’t check for updates",
     "Impossible de rechercher des mises à jour", "Suche nach Updates fehlgeschlagen"},
    {"updates.failed.text", "Проверьте подключение к интернету.", "Check your internet connection.",
     "Vérifiez votre connexion à Internet.", "Überprüfen Sie Ihre Internetverbindung."},
    {"updates.ok", "ОК", "OK", "OK", "OK"},
    {"updates.copyCommand", "Скопировать команду", "Copy Command", "Copier la commande", "Befehl kopieren"},
    {"updates.copied", "Скопировано", "Copied", "Copié", "Kopiert"},
};

// Screen control's consent dialog and stop panel. Unlike the rows above, their French keeps ordinary spaces
// before "?" and inside « », and the consent names the machine as this computer: the program runs on Linux.
constexpr TextRow k_screen_rows[] = {
    {"screen.consent.title", "Разрешить управление экраном?", "Allow screen control?",
     "Autoriser le contrôle de l’écran ?", "Bildschirmsteuerung erlauben?"},
    {"screen.consent.text",
     "{name} сможет управлять мышью и клавиатурой этого компьютера. Разрешение действует только в этом звонке, пока вы "
     "показываете экран. Остановить можно в любой момент кнопкой «Остановить управление». Буфер обмена и файлы не "
     "передаются.",
     "{name} will be able to use this computer’s mouse and keyboard. This applies only to this call, while you share "
     "your screen. You can stop it at any time with “Stop control”. The clipboard and files are not shared.",
     "{name} pourra utiliser la souris et le clavier de cet ordinateur. Cela ne vaut que pour cet appel, tant que vous "
     "partagez votre écran. Vous pouvez l’arrêter à tout moment avec « Arrêter le contrôle ». Le presse-papiers et "
     "les fichiers ne sont pas partagés.",
     "{name} kann Maus und Tastatur dieses Computers verwenden. Das gilt nur für diesen Anruf, solange Sie Ihren "
     "Bildschirm teilen. Sie können es jederzeit mit „Steuerung beenden“ stoppen. Zwischenablage und Dateien werden "
     "nicht geteilt."},
    {"screen.consent.deny", "Не разрешать", "Don’t Allow", "Ne pas autoriser", "Nicht erlauben"},
    {"screen.consent.allow", "Разрешить", "Allow", "Autoriser", "Erlauben"},
    {"screen.consent.waits", "«Разрешить» ждёт, пока не пройдёт секунда без нажатий клавиш и щелчков.",
     "Allow waits until a second has passed with no key or click.",
     "Autoriser attend qu’une seconde passe sans touche ni clic.",
     "„Erlauben“ wartet, bis eine Sekunde ohne Taste und Klick vergangen ist."},
    {"screen.consent.how",
     "Чтобы разрешить, наведите указатель на «Разрешить», задержите его там на секунду и щёлкните или нажмите "
     "Alt+{key}.",
     "To allow, move the pointer onto Allow, rest it there a second and click, or press Alt+{key}.",
     "Pour autoriser, placez le pointeur sur Autoriser, laissez-le une seconde et cliquez, ou appuyez sur Alt+{key}.",
     "Zum Erlauben den Zeiger auf „Erlauben“ bewegen, eine Sekunde dort lassen und klicken oder Alt+{key} drücken."},
    {"screen.consent.refused", "Управление не разрешено.", "That did not allow control.",
     "Le contrôle n’a pas été autorisé.", "Die Steuerung wurde nicht erlaubt."},
    {"screen.panel.title", "{name} управляет экраном", "{name} is controlling this screen", "{name} contrôle cet écran",
     "{name} steuert diesen Bildschirm"},
    {"screen.panel.stop", "Остановить управление", "Stop control", "Arrêter le contrôle", "Steuerung beenden"},
};

// These four counts are tied to the tables above, so adding or removing a row stops the build
// until its number is changed too. That makes a row lost by accident, for example while merging
// two edits, show at once. A count says nothing about which keys are there: exchanging one row for
// another passes here, and a repeated or blank entry is left to table_is_sound below.
static_assert(std::size(k_menu_rows) == 49);
static_assert(std::size(k_dialog_rows) == 32);
static_assert(std::size(k_update_rows) == 32);
// Together the groups hold 49 + 32 + 32 + 9 = 122 rows, which is also the most key comparisons one
// lookup can cost.
static_assert(std::size(k_screen_rows) == 9);

// A lookup walks the groups in this order and stops at the first equal key.
constexpr std::array<std::span<const TextRow>, 4> k_groups = {
    std::span<const TextRow>(k_menu_rows),
    std::span<const TextRow>(k_dialog_rows),
    std::span<const TextRow>(k_update_rows),
    std::span<const TextRow>(k_screen_rows),
};

// A duplicate key or an empty text would only show up as a wrong word on screen; refuse to build instead.
consteval bool table_is_sound() {
    // Takes each row in turn, checks its own fields, then compares its key with the rows that come
    // after it, in its own group and in the later ones. Each pair is therefore compared once: 122
    // rows make 122 * 121 / 2 = 7381 comparisons. The work grows with the square of the row count,
    // but being consteval it is spent in the build and costs the running program nothing.
    for (std::size_t g = 0; g < k_groups.size(); ++g) {
        for (std::size_t r = 0; r < k_groups[g].size(); ++r) {
            const TextRow& row = k_groups[g][r];
            // All five fields must have text. A translation left as "" while it is still pending
            // fails here, instead of giving a blank label to the people who use that one language.
            // An empty key is refused as well, since it would answer a lookup for the empty
            // string.
            if (row.key.empty() || row.ru.empty() || row.en.empty() || row.fr.empty() || row.de.empty()) return false;
            // Starts at the row's own group because the earlier groups have already been compared
            // with this one when their rows were in the outer loops. Keys have to be unique across
            // groups, not just within one: find_row searches all the groups as a single list, so a
            // menu key repeated among the dialog rows would hide the dialog's text.
            for (std::size_t h = g; h < k_groups.size(); ++h) {
                // Within the row's own group the scan begins one past the row, as starting at r
                // would compare the row with itself and reject every table. In a later group it
                // begins at 0. For the last menu row, r = 48, the scan of its own group starts at
                // 49 and ends at once, and the dialog rows are then read from the first.
                for (std::size_t s = (h == g ? r + 1 : 0); s < k_groups[h].size(); ++s) {
                    // Whole keys are compared, so "quit" among the menu rows and "quit.title"
                    // among the dialog rows may stand side by side, as may "updates.failed" and
                    // "updates.failed.title".
                    if (k_groups[h][s].key == row.key) return false;
                }
            }
        }
    }
    // Reached when no field was empty and no two keys were equal, which also means that the order
    // of the groups affects how soon a key is found but not which row is found.
    return true;
}
// The result is a bare yes or no, so a failing build does not say which row is at fault. Look
// first at the rows just added or renamed: a text left empty, or a key that another group already
// has.
static_assert(table_is_sound());

// The codes that the rest of the code works with. They must stay lowercase, because ui_language_of
// lowers its input before comparing and tr_in compares without lowering. A further language needs
// more than a constant here: a field in TextRow, a text in every row, a test in table_is_sound, a
// branch in tr_in and a place in the loop of ui_language_of. Without the branch in tr_in its
// speakers would silently get English.
constexpr std::string_view k_russian = "ru";
constexpr std::string_view k_english = "en";
constexpr std::string_view k_french = "fr";
constexpr std::string_view k_german = "de";

// Searches the groups one after another and returns the address of the row itself, or null when no
// key is equal. The rows are constants that live as long as the program, so the pointer does not
// go stale and nobody has to free it. The comparison is exact, including letter case: "selectAll"
// is found and "selectall" is not. The last row, "screen.panel.stop", is reached after 121 misses.
const TextRow* find_row(std::string_view key) {
    for (const auto& group : k_groups) {
        // The row has to be bound by reference. With a copy, the address returned below would be
        // that of a loop variable that is gone once the function returns.
        for (const TextRow& row : group) {
            if (row.key == key) return &row;
        }
    }
    // Null is an ordinary answer here, and tr_in tests for it before it reads a field.
    return nullptr;
}

// True for a byte that continues a UTF-8 character, that is, one whose top two bits are 10. The
// mask keeps just those bits: 0xA9 gives 0x80 and is a continuation, while 0xC3, which starts a
// two-byte character, gives 0xC0, and the letter "a", 0x61, gives 0x40. ui_language_of uses it to
// see whether a cut after two bytes would fall inside a character.
constexpr bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

// Finds the row first and chooses the field second, so an unknown key gives the same answer in
// every language. For "quit.no" the result is "Отмена" with "ru", "Annuler" with "fr", "Abbrechen"
// with "de" and "Cancel" with anything else. Nothing is copied: a text that was found views
// constant storage and stays valid for the whole run.
std::string_view tr_in(std::string_view key, std::string_view language) {
    const TextRow* row = find_row(key);
    // A missing key shows up as the key itself, which is easier to notice and trace than a blank.
    // This result views the caller's own characters and not the table, so it lives no longer than
    // they do. A caller that builds a key in a temporary string must not keep the returned view.
    if (row == nullptr) return key;
    // Codes are compared as given: the caller's page language is already a lowercase two-letter code.
    if (language == k_russian) return row->ru;
    // "fr" has to match in full. A longer tag such as "fr-CA", or "FR" in capitals, falls through
    // to English here; ui_language_of is what turns such tags into the short code.
    if (language == k_french) return row->fr;
    if (language == k_german) return row->de;
    // English has no test of its own because it is also the fallback: "en", "es" and an empty code
    // all end here. k_english is therefore used in ui_language_of and not in this function.
    return row->en;
}

// The usual lookup, in the interface language. As that language is settled once, the same key
// gives the same text throughout the run. Text that must follow another language, such as that of
// a page, goes through tr_in with its code.
std::string_view tr(std::string_view key) { return tr_in(key, ui_language()); }

// Reduces a language tag to one of the four codes by its first two bytes, ignoring letter case and
// whatever follows. "ru-RU" and "RU" both give "ru", and "de_AT" gives "de". An empty tag, a
// single letter or a language outside the four, such as "es", gives English. The result is one of
// the constants above, so it stays valid after the candidate is gone.
std::string_view ui_language_of(std::string_view candidate) {
    // A cut that would split a character leaves no language at all rather than a broken one.
    if (candidate.size() < 2 || (candidate.size() > 2 && is_utf8_continuation(candidate[2]))) return k_english;
    // Reading both bytes is in range because anything shorter than two has already returned. The
    // test above also checks the length before it looks at the third byte, so a two-byte tag such
    // as "fr" is not read past its end.
    const char code[2] = {utf8::ascii_lower(candidate[0]), utf8::ascii_lower(candidate[1])};
    // The length is passed explicitly since the array has no terminating zero; built from the
    // pointer alone, the view would run on past the two bytes in search of one.
    const std::string_view cut(code, 2);
    // The four codes differ from one another, so their order here does not change the result.
    for (std::string_view language : {k_russian, k_english, k_french, k_german}) {
        // Returns the matching constant and not the equal view in cut, which points into the local
        // array and would dangle as soon as the function returned.
        if (cut == language) return language;
    }
    // The same fallback as in tr_in, so an unsupported system language gives English texts
    // throughout and not a mixture.
    return k_english;
}

// Asks the platform for its preferred localization on the first call and gives every later call
// the stored answer. A change of the system's language during the run is therefore not seen until
// the program starts again. The first call may come from any thread: C++ runs the initializer of a
// local static once and makes other callers wait for it.
std::string_view ui_language() {
    // Worked out on first use only: the menus built at start must not change language mid-run.
    static const std::string_view language = ui_language_of(platform::locale::preferred_localization());
    // The stored view refers to one of the four code constants and not to the platform's string,
    // so it does not depend on how long that string lives.
    return language;
}

// Gives out the whole table in the order that lookups use, for callers that need all the rows
// rather than one. The array is returned by value, but it holds four spans and so copies no text;
// the rows behind them are the constants above and last for the whole run. The 4 in this type must
// match the one in k_groups, so a fifth group means changing both.
std::array<std::span<const TextRow>, 4> text_groups() { return k_groups; }

}  // namespace lib
