#pragma once
// A name for the calling thread, as tools that list a process's threads show it (ps -L, top -H,
// /proc/PID/task/*/comm on Linux). Names longer than the system keeps (15 bytes on Linux) are
// cut.

namespace zelqora::platform {

void NameThisThread(const char* name);

}  // namespace zelqora::platform
