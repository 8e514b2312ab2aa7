/*
 * Program entry point: hands the arguments to app_main and returns the status it gives back.
 */
#include "main/app_main.h"

int main(int argc, char** argv) {
  return quelvarin::app_main(argc, argv);
}
