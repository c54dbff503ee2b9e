#include "platform/thread_name.h"

#include <pthread.h>

#include <cstring>
#include <string>

namespace zelqora::platform {

void NameThisThread(const char* name) {
  // Linux refuses names of 16 bytes and more (ERANGE) instead of cutting them.
  std::string cut(name, strnlen(name, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace zelqora::platform
