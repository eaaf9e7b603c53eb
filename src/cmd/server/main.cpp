#include "api/startup.h"

int main() { return api::Run(); }
