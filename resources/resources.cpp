// Anchor for the compiled-in resources library.
namespace korvalith::resources {
int anchor = 0;
}
