/*
 * Holds every player-facing string in one table and answers lookups by key and culture. Each row
 * is a key with a neutral text plus an English and a Russian variant. The chosen display culture
 * lives in a mutex-guarded string that SetLanguage sets; until then, lookups use the user's
 * culture from the platform. Lookup scans the table, picks a variant by the language part of the
 * culture name, and falls back to the neutral text. GetString adds a logged, bracketed placeholder
 * for keys the table lacks, while the three shortcut accessors return plain Lookup results.
 */
#include "localization/string_table.h"

#include <mutex>
#include <stdexcept>

#include "app/logger.h"
#include "platform/platform.h"

namespace veltra {
namespace {

// Translators: one row per key; the neutral text is the fallback for other cultures and for
// keys a variant lacks (leave a variant empty to fall back).
const std::vector<StringEntry> kTable = {
    // key, neutral, English, Russian
    {"ButtonHome", "Home", "Home", "Главная"},
    {"ButtonLoad", "Load", "Load", "Загрузить"},
    {"ButtonLog", "Log", "Log", "Лог"},
    {"ButtonSettings", "Settings", "Settings", "Настройки"},
    {"Cancel", "Cancel", "Cancel", "Отмена"},
    {"CloseAnyway", "Close", "Close", "Закрыть"},
    {"CloseDuringDownload",
     "A download is running. Close the launcher? Nothing downloaded is lost: it goes on from here "
     "next time.",
     "A download is running. Close the launcher? Nothing downloaded is lost: it goes on from here "
     "next time.",
     "Идёт скачивание. Закрыть лаунчер? Скачанное не пропадёт: в следующий раз скачивание "
     "продолжится с этого "
     "места."},
    {"CopyAll", "Copy all", "Copy all", "Копировать всё"},
    {"DownloadInfo", "{0} to download, {1} free", "{0} to download, {1} free",
     "Скачать: {0}, свободно: {1}"},
    {"DownloadLimit", "Speed limit, KB/s (0: none)", "Speed limit, KB/s (0: none)",
     "Ограничение скорости, КБ/с (0: нет)"},
    {"Downloading", "Downloading...", "Downloading...", "Идёт скачивание..."},
    {"ErrorDownload",
     "The download did not finish; what arrived is kept. Try again; the log says which files "
     "failed.",
     "The download did not finish; what arrived is kept. Try again; the log says which files "
     "failed.",
     "Скачивание не завершено; скачанное сохранено. Повторите; в логе указано, какие файлы не "
     "скачались."},
    {"ErrorBadIndex",
     "The release's file list (index.json) could not be read. Try again later or tell the mod "
     "team.",
     "The release's file list (index.json) could not be read. Try again later or tell the mod "
     "team.",
     "Не удалось прочитать список файлов релиза (index.json). Повторите позже или сообщите команде "
     "мода."},
    {"ErrorDiskSpace",
     "Not enough free space in {0}: {1} needed, {2} free. Free some space, then try again.",
     "Not enough free space in {0}: {1} needed, {2} free. Free some space, then try again.",
     "Недостаточно места в {0}: нужно {1}, свободно {2}. Освободите место и повторите."},
    {"ErrorEngineMissing",
     "The game was not found at {0}. Start the launcher in the game's folder.",
     "The game was not found at {0}. Start the launcher in the game's folder.",
     "Игра не найдена: {0}. Запустите лаунчер из папки игры."},
    {"ErrorEngineDiffers",
     "The game's engine ({0}) differs from the installed release: it is damaged or was replaced, "
     "so it was not started. Use Repair (veltra repair), or start it anyway with veltra play "
     "--force.",
     "The game's engine ({0}) differs from the installed release: it is damaged or was replaced, "
     "so it was not started. Use Repair (veltra repair), or start it anyway with veltra play "
     "--force.",
     "Исполняемый файл игры ({0}) отличается от установленного релиза: он повреждён или заменён, "
     "поэтому игра не запущена. Нажмите «Восстановить» (veltra repair) или запустите всё равно: "
     "veltra play --force."},
    {"ErrorEngineStart",
     "The game could not be started ({0}): {1}. Repair the game files, or check \"engineRunner\" "
     "in veltra-launcher.json.",
     "The game could not be started ({0}): {1}. Repair the game files, or check \"engineRunner\" "
     "in veltra-launcher.json.",
     "Не удалось запустить игру ({0}): {1}. Восстановите файлы игры или проверьте "
     "\"engineRunner\" в veltra-launcher.json."},
    {"ErrorFolderBusy",
     "Another launcher is updating this game folder. Wait until it has finished, or close it, then "
     "try again.",
     "Another launcher is updating this game folder. Wait until it has finished, or close it, then "
     "try again.",
     "Другой лаунчер сейчас обновляет эту папку игры. Дождитесь, пока он закончит, или закройте "
     "его, затем повторите."},
    {"ErrorSaveNameSplits",
     "The save \"{0}\" cannot be started from here: the game would read the blanks or quotes in "
     "its name as more arguments. Save the game again under a name without blanks.",
     "The save \"{0}\" cannot be started from here: the game would read the blanks or quotes in "
     "its name as more arguments. Save the game again under a name without blanks.",
     "Сохранение «{0}» нельзя запустить отсюда: пробелы или кавычки в его имени игра прочла бы как "
     "лишние аргументы. Сохраните игру под именем без пробелов."},
    {"ErrorIndexBadSignature",
     "The release's file list is not signed by the mod team's key: it may have been tampered with. "
     "Nothing was "
     "changed; tell the mod team.",
     "The release's file list is not signed by the mod team's key: it may have been tampered with. "
     "Nothing was "
     "changed; tell the mod team.",
     "Список файлов релиза не подписан ключом команды мода: возможно, он подделан. Ничего не "
     "изменено; сообщите "
     "команде мода."},
    {"ErrorIndexDowngrade",
     "The release offers version {0}, older than version {1} installed before. Nothing was "
     "changed; to install it anyway, run veltra update --allow-downgrade.",
     "The release offers version {0}, older than version {1} installed before. Nothing was "
     "changed; to install it anyway, run veltra update --allow-downgrade.",
     "Релиз предлагает версию {0}, старее ранее установленной версии {1}. Ничего не изменено; "
     "чтобы всё же установить её, выполните veltra update --allow-downgrade."},
    {"ErrorIndexExpired",
     "The release's file list expired on {0}. Nothing was changed; to install it anyway, run "
     "veltra update --allow-downgrade.",
     "The release's file list expired on {0}. Nothing was changed; to install it anyway, run "
     "veltra update --allow-downgrade.",
     "Срок действия списка файлов релиза истёк {0}. Ничего не изменено; чтобы всё же установить "
     "его, выполните veltra update --allow-downgrade."},
    {"ErrorIndexUnsigned",
     "The release's file list carries no signature, but the settings require one. Nothing was "
     "changed; tell the "
     "mod team.",
     "The release's file list carries no signature, but the settings require one. Nothing was "
     "changed; tell the "
     "mod team.",
     "Список файлов релиза не подписан, а настройки требуют подпись. Ничего не изменено; сообщите "
     "команде мода."},
    {"ErrorNoGameFolder",
     "The game folder {0} does not exist. Give the folder the game is installed in.",
     "The game folder {0} does not exist. Give the folder the game is installed in.",
     "Папка игры {0} не существует. Укажите папку, в которой установлена игра."},
    {"ErrorNoIndex", "The release has no file list (index.json) yet. Try again later.",
     "The release has no file list (index.json) yet. Try again later.",
     "В релизе пока нет списка файлов (index.json). Повторите позже."},
    {"ErrorNoWine",
     "The game is a Windows program: install wine (sudo apt install wine) or set \"engineRunner\" "
     "in "
     "veltra-launcher.json.",
     "The game is a Windows program: install wine (sudo apt install wine) or set \"engineRunner\" "
     "in "
     "veltra-launcher.json.",
     "Игра — программа для Windows: установите wine (sudo apt install wine) или задайте "
     "\"engineRunner\" в "
     "veltra-launcher.json."},
    {"ErrorNotConfigured",
     "No release repository is set: add \"repository\": \"owner/name\" to veltra-launcher.json.",
     "No release repository is set: add \"repository\": \"owner/name\" to veltra-launcher.json.",
     "Не указан репозиторий релиза: добавьте \"repository\": \"owner/name\" в "
     "veltra-launcher.json."},
    {"ErrorNotFound",
     "{0} has no such repository or no release tagged OBT. Check \"repository\" in "
     "veltra-launcher.json.",
     "{0} has no such repository or no release tagged OBT. Check \"repository\" in "
     "veltra-launcher.json.",
     "На {0} нет такого репозитория или релиза с тегом OBT. Проверьте \"repository\" в "
     "veltra-launcher.json."},
    {"ErrorOffline", "No answer from {0}. Check the internet connection, then try again.",
     "No answer from {0}. Check the internet connection, then try again.",
     "Нет ответа от {0}. Проверьте подключение к интернету и повторите."},
    {"ErrorRateLimited",
     "{0} allows no more requests until {1}. Try again then; an access token (\"accessToken\") "
     "raises the limit.",
     "{0} allows no more requests until {1}. Try again then; an access token (\"accessToken\") "
     "raises the limit.",
     "{0} не принимает запросы до {1}. Повторите позже; токен доступа (\"accessToken\") повышает "
     "лимит."},
    {"ErrorRateLimitedNoTime",
     "{0} allows no more requests for now. Try again later; an access token (\"accessToken\") "
     "raises the limit.",
     "{0} allows no more requests for now. Try again later; an access token (\"accessToken\") "
     "raises the limit.",
     "{0} пока не принимает запросы. Повторите позже; токен доступа (\"accessToken\") повышает "
     "лимит."},
    {"ErrorServer", "{0} has a problem right now. Try again in a few minutes.",
     "{0} has a problem right now. Try again in a few minutes.",
     "У {0} сейчас неполадки. Повторите через несколько минут."},
    {"ErrorStartup", "Could not read the release. Try again; the log has the details.",
     "Could not read the release. Try again; the log has the details.",
     "Не удалось получить релиз. Повторите; подробности в логе."},
    {"ErrorTokenRefused",
     "{0} refused the access token. Renew it, or remove \"accessToken\" from veltra-launcher.json.",
     "{0} refused the access token. Renew it, or remove \"accessToken\" from veltra-launcher.json.",
     "{0} отклонил токен доступа. Обновите его или удалите \"accessToken\" из "
     "veltra-launcher.json."},
    {"ErrorUnexpected", "Something went wrong: {0}. Try again; the log has the details.",
     "Something went wrong: {0}. Try again; the log has the details.",
     "Что-то пошло не так: {0}. Повторите; подробности в логе."},
    {"ErrorValidation", "Could not check the game files. Close the game and retry.",
     "Could not check the game files. Close the game and retry.",
     "Не удалось проверить файлы игры. Закройте игру и повторите."},
    {"KeepDownloading", "Keep downloading", "Keep downloading", "Продолжить скачивание"},
    {"Launcher", "Launcher", "Launcher", "Лаунчер"},
    {"LinkChat", "Community chat (Discord)", "Community chat (Discord)",
     "Чат сообщества (Discord)"},
    {"LinkForumA", "Forum", "Forum", "Форум"},
    {"LinkForumB", "Mod forum", "Mod forum", "Форум мода"},
    {"LoadSave", "Start", "Start", "Запустить"},
    {"OpenGameFolder", "Game folder", "Game folder", "Папка игры"},
    {"OpenLog", "Open log", "Open log", "Открыть лог"},
    {"OpenLogFolder", "Log folder", "Log folder", "Папка логов"},
    {"OpenSettings", "Open settings", "Open settings", "Открыть настройки"},
    {"Pause", "Pause", "Pause", "Пауза"},
    {"PausedAt", "Paused at {0}% ({1} of {2}). Nothing downloaded is lost.",
     "Paused at {0}% ({1} of {2}). Nothing downloaded is lost.",
     "Пауза на {0}% ({1} из {2}). Скачанное не пропадёт."},
    {"Play", "Play", "Play", "Играть"},
    {"PlayNeedsUpdate",
     "{0} game files are missing or outdated ({1}): run `veltra update` first, or `veltra play "
     "--force` to start "
     "anyway.",
     "{0} game files are missing or outdated ({1}): run `veltra update` first, or `veltra play "
     "--force` to start "
     "anyway.",
     "Файлов игры отсутствует или устарело: {0} ({1}). Сначала выполните `veltra update` или "
     "`veltra play --force`, "
     "чтобы запустить всё равно."},
    {"RateLimited", "Rate limit exceeded. Waiting for reset. Do not close the launcher.",
     "Rate limit exceeded. Waiting for the reset. Do not close the launcher.",
     "Превышен лимит запросов. Ожидание сброса. Не закрывайте лаунчер."},
    {"RateLimitedUntil",
     "The service allows no more requests until {0}: waiting, the download goes on then. An access "
     "token (\"accessToken\") raises the limit.",
     "The service allows no more requests until {0}: waiting, the download goes on then. An access "
     "token (\"accessToken\") raises the limit.",
     "Сервис не принимает запросы до {0}: ожидание, затем скачивание продолжится. Токен доступа "
     "(\"accessToken\") повышает лимит."},
    {"ReleaseNotes", "What's new", "What's new", "Что нового"},
    {"Repair", "Repair", "Repair", "Восстановить"},
    {"Repairing", "Repairing files...", "Repairing files...", "Восстановление файлов..."},
    {"Resume", "Resume", "Resume", "Продолжить"},
    {"Retrying", "retrying {0}/{1}", "retrying {0}/{1}", "повтор {0}/{1}"},
    {"SavesChoose", "Choose a save on the left.", "Choose a save on the left.",
     "Выберите сохранение слева."},
    {"SavesNotReady", "The game is not ready: bring it up to date on the Home page first.",
     "The game is not ready: bring it up to date on the Home page first.",
     "Игра не готова: сначала обновите её на главной странице."},
    {"StartDownload", "Start download", "Start download", "Начать скачивание"},
    {"StartUpdate", "Update", "Update", "Обновить"},
    {"StateDownloading", "Downloading: {0}%", "Downloading: {0}%", "Идёт скачивание: {0}%"},
    {"StateIdling", "Idling...", "Idling...", "Бездействие..."},
    {"TimeLeftHours", "{0} h {1} min left", "{0} h {1} min left", "осталось {0} ч {1} мин"},
    {"TimeLeftMinutes", "{0} min left", "{0} min left", "осталось {0} мин"},
    {"TimeLeftSeconds", "{0} s left", "{0} s left", "осталось {0} с"},
    {"TryAgain", "Try again", "Try again", "Повторить"},
    {"UnableDiscordDesc",
     "Unable to connect to Discord. Make sure that Discord is opened and you're authorized, or try "
     "again later.",
     "Unable to connect to Discord. Make sure that Discord is opened and you're authorized, or try "
     "again later.",
     "Не удалось подключиться к Discord. Убедитесь что Discord открыт и вы авторизованы, или "
     "повторите попытку "
     "позже."},
    {"UnableDiscordTitle", "Unable to connect to Discord", "Unable to connect to Discord",
     "Не удалось подключиться к Discord"},
    {"UpToDate", "Up to date: {0}, published {1}", "Up to date: {0}, published {1}",
     "Установлена последняя версия: {0}, выпущена {1}"},
    {"ValidatingAccess", "Validating access...", "Validating access...", "Проверка доступа..."},
    {"ValidatingFiles", "Validating files...", "Validating files...", "Проверка файлов..."},
    {"Verifying", "Verifying files...", "Verifying files...", "Проверка целостности файлов..."},
    {"WaitingForOtherLauncher",
     "Another launcher is updating this game folder: the download starts when it has finished.",
     "Another launcher is updating this game folder: the download starts when it has finished.",
     "Другой лаунчер обновляет эту папку игры: скачивание начнётся, когда он закончит."},
    {"Waiting", "waiting", "waiting", "ожидание"},
};

// The mutex serialises SetLanguage's write with Culture's read; no other code here touches
// displayCulture directly.
std::mutex cultureMutex;
// Empty until SetLanguage succeeds; from then on it holds only "en" or "ru".
std::string displayCulture;

// The language part of a culture name is everything before the first hyphen, so "ru-RU" gives "ru"
// and a name without a hyphen comes back whole. The later comparison is exact and case-sensitive:
// "EN-us" gives "EN", and a name such as "ru_RU" has no hyphen and stays whole. Neither matches a
// variant, so both get the neutral text.
std::string_view Language(std::string_view cultureName) {
    return cultureName.substr(0, cultureName.find('-'));
}

// Until a display language is chosen, the user's own culture picks the variant.
std::string EffectiveCulture() {
    // Resources::Culture takes the lock. The platform's user culture is asked for only when no
    // display language has been set, and then again on every call, since nothing caches it.
    std::string culture = Resources::Culture();
    return culture.empty() ? platform::UserCultureName() : culture;
}

}  // namespace

// Returns the table itself. Because kTable is a namespace-scope object, the reference stays valid
// for the whole run.
const std::vector<StringEntry>& StringTable() {
    return kTable;
}

// A linear scan in which the first row with a matching key decides; any later row with the same
// key is never reached.
std::string Resources::Lookup(std::string_view key, std::string_view cultureName) {
    const std::string_view lang = Language(cultureName);
    for (const auto& e : kTable) {
        if (e.key != key) continue;
        // Only "en" and "ru" choose a variant. Any other language, including the empty one from an
        // empty culture name, gets an empty view, which the next line turns into the neutral text.
        std::string_view text = lang == "en"   ? e.english
                                : lang == "ru" ? e.russian
                                               : std::string_view{};
        // An empty variant falls back to the neutral text, as the translators' note describes. If
        // the neutral text is empty too, the result is empty, and GetString treats that the same
        // as a missing key.
        return std::string(text.empty() ? e.neutral : text);
    }
    // An unknown key gives an empty string. Lookup never logs; only GetString reports a miss.
    return {};
}

// Returns a copy taken under the lock, so a reader never sees the string halfway through a
// SetLanguage write.
std::string Resources::Culture() {
    std::lock_guard lock(cultureMutex);
    return displayCulture;
}

// Accepts exactly four spellings, and case matters: "en", "eng", "ru" and "rus". Anything else
// throws std::invalid_argument before the lock is taken, so the current display culture stays as
// it was.
std::string Resources::SetLanguage(std::string_view code) {
    std::string culture;
    if (code == "eng" || code == "en") {
        culture = "en";
    } else if (code == "rus" || code == "ru") {
        culture = "ru";
    } else {
        throw std::invalid_argument("Culture is not supported: " + std::string(code));
    }
    // The lock covers only the write; the return value is worked out from the local copy.
    std::lock_guard lock(cultureMutex);
    displayCulture = culture;
    // Returns the three-letter form of the chosen language: "en" and "eng" both give "eng", and
    // "ru" and "rus" both give "rus".
    return culture == "ru" ? "rus" : "eng";
}

std::string Resources::GetString(std::string_view key) {
    // Culture() is fetched only for the log line below. When no display language is set it is
    // empty there, even though the lookup itself used the user's culture.
    const std::string culture = Culture();
    std::string text = Lookup(key, EffectiveCulture());
    if (!text.empty()) return text;
    // A missing key is logged on each call and comes back as "[Key]", so an absent "ErrorFoo"
    // shows on screen as "[ErrorFoo]" instead of as nothing. Render then uses this bracketed text
    // as its format.
    Logger::Error("Can't find resource string with key [{0}] for culture [{1}].", key, culture);
    return "[" + std::string(key) + "]";
}

// This shortcut, like the two below it, calls Lookup directly, so unlike GetString an unknown key
// or an empty text gives an empty string and logs nothing.
std::string Resources::Launcher() {
    return Lookup("Launcher", EffectiveCulture());
}
// The text still holds the unfilled {0} placeholder, which stands before the percent sign in every
// variant.
std::string Resources::StateDownloading() {
    return Lookup("StateDownloading", EffectiveCulture());
}
std::string Resources::StateIdling() {
    return Lookup("StateIdling", EffectiveCulture());
}

}  // namespace veltra
