#include "logs/logs.h"

int main() {
  ConsoleWrite("------------ Start TOVagent ------------\n");
  return 0;
}
