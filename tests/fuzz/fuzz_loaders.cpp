// libFuzzer targets for the loaders of the three data files and of the
// settings file. Each is built with one of QXM_FUZZ_CLASS, _USER, _CHOISE or
// _SETTINGS. A read past the end of what a load was given is caught.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/store.h"
#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
#if defined(QXM_FUZZ_CLASS)
    class_load_text(std::string(text));
    for (CLASS *c = h; c; c = c->n) (void)c->name.size();
    bianhaocmp("7");
    class_load_text("");
#elif defined(QXM_FUZZ_USER)
    user_load_text(std::string(text));
    for (USER *u = head; u; u = u->next) (void)u->mima.size();
    user_load_text("");
#elif defined(QXM_FUZZ_CHOISE)
    choise_load_text(text);
    classcmp(1, "7");
    choise_load_text("");
#elif defined(QXM_FUZZ_SETTINGS)
    Settings s;
    std::string error;
    parse_settings(std::string(text), s, error);
#endif
    return 0;
}
