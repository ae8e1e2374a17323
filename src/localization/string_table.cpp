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
    {"Downloading", "Downloading...", "Downloading...", "Идёт скачивание..."},
    {"ErrorDownload", "The download did not finish. See the log.", "The download did not finish. See the log.",
     "Скачивание не завершено. Подробности в логе."},
    {"ErrorNotConfigured", "No release repository is configured. See the launcher's settings file.",
     "No release repository is configured. See the launcher's settings file.",
     "Не указан репозиторий релиза. См. файл настроек лаунчера."},
    {"ErrorStartup", "Could not read the release. Check the connection.",
     "Could not read the release. Check the connection.", "Не удалось получить релиз. Проверьте подключение."},
    {"ErrorValidation", "Could not check the game files. Close the game and retry.",
     "Could not check the game files. Close the game and retry.",
     "Не удалось проверить файлы игры. Закройте игру и повторите."},
    {"Launcher", "Launcher", "Launcher", "Лаунчер"},
    {"LoadSave", "Start", "Start", "Запустить"},
    {"Play", "Play", "Play", "Играть"},
    {"RateLimited", "Rate limit exceeded. Waiting for reset. Do not close the launcher.",
     "Rate limit exceeded. Waiting for the reset. Do not close the launcher.",
     "Превышен лимит запросов. Ожидание сброса. Не закрывайте лаунчер."},
    {"StartDownload", "Start download", "Start download", "Начать скачивание"},
    {"StartUpdate", "Update", "Update", "Обновить"},
    {"StateDownloading", "Downloading: {0}%", "Downloading: {0}%", "Идёт скачивание: {0}%"},
    {"StateIdling", "Idling...", "Idling...", "Бездействие..."},
    {"TryAgain", "Try again", "Try again", "Повторить"},
    {"UnableDiscordDesc",
     "Unable to connect to Discord. Make sure that Discord is opened and you're authorized, or try again later.",
     "Unable to connect to Discord. Make sure that Discord is opened and you're authorized, or try again later.",
     "Не удалось подключиться к Discord. Убедитесь что Discord открыт и вы авторизованы, или повторите попытку "
     "позже."},
    {"UnableDiscordTitle", "Unable to connect to Discord", "Unable to connect to Discord",
     "Не удалось подключиться к Discord"},
    {"ValidatingAccess", "Validating access...", "Validating access...", "Проверка доступа..."},
    {"ValidatingFiles", "Validating files...", "Validating files...", "Проверка файлов..."},
};

std::mutex cultureMutex;
std::string displayCulture;

std::string_view Language(std::string_view cultureName) { return cultureName.substr(0, cultureName.find('-')); }

// Until a display language is chosen, the user's own culture picks the variant.
std::string EffectiveCulture() {
    std::string culture = Resources::Culture();
    return culture.empty() ? platform::UserCultureName() : culture;
}

}  // namespace

const std::vector<StringEntry>& StringTable() { return kTable; }

std::string Resources::Lookup(std::string_view key, std::string_view cultureName) {
    const std::string_view lang = Language(cultureName);
    for (const auto& e : kTable) {
        if (e.key != key) continue;
        std::string_view text = lang == "en" ? e.english : lang == "ru" ? e.russian : std::string_view{};
        return std::string(text.empty() ? e.neutral : text);
    }
    return {};
}

std::string Resources::Culture() {
    std::lock_guard lock(cultureMutex);
    return displayCulture;
}

std::string Resources::SetLanguage(std::string_view code) {
    std::string culture;
    if (code == "eng" || code == "en") {
        culture = "en";
    } else if (code == "rus" || code == "ru") {
        culture = "ru";
    } else {
        throw std::invalid_argument("Culture is not supported: " + std::string(code));
    }
    std::lock_guard lock(cultureMutex);
    displayCulture = culture;
    return culture == "ru" ? "rus" : "eng";
}

std::string Resources::GetString(std::string_view key) {
    const std::string culture = Culture();
    std::string text = Lookup(key, EffectiveCulture());
    if (!text.empty()) return text;
    Logger::Error("Can't find resource string with key [{0}] for culture [{1}].", key, culture);
    return "[" + std::string(key) + "]";
}

std::string Resources::Launcher() { return Lookup("Launcher", EffectiveCulture()); }
std::string Resources::StateDownloading() { return Lookup("StateDownloading", EffectiveCulture()); }
std::string Resources::StateIdling() { return Lookup("StateIdling", EffectiveCulture()); }

}  // namespace veltra
