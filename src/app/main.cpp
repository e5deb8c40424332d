/*
 * Builds the app without a window host and runs Qt's event loop.
 */
#include "app/app_main.h"

int main(int argc, char **argv)
{
    kivo::App app(argc, argv);
    return app.application().exec();
}
