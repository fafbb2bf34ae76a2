/*
 * Program entry: runs panelwright::run and exits with the status it returns.
 */
#include "src/app.hpp"

int main() { return panelwright::run(); }
