/*
 * Enters the application by handing control to kestrune::run and returning its status.
 */
#include "app/startup.h"

int main() { return kestrune::run(); }
