/*
 * Tries the two locale names in order and keeps the first one setlocale accepts.
 */
#include "platform/locale.h"

#include <clocale>
#include <initializer_list>

namespace tov::platform {

const char* SetProgramLocale() {
  for (const char* name : {"ja_JP.UTF-8", "C.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr) return name;
  }
  return nullptr;
}

}  // namespace tov::platform
