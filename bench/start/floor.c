/* The start's floor: the program's stack and nothing else. One GTK 3 window of the program's size
 * with one WebKitGTK 4.1 view showing a page of a few lines with a gradient. The window has the
 * program's class and title, so start_probe times it exactly as it times the program. run.sh
 * builds it into its scratch folder; it is no part of the product. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><body style=\"margin:0;padding:20px;height:100vh;box-sizing:border-box;"
    "font:13px system-ui,sans-serif;background:linear-gradient(160deg,#fff,#d8efec)\">"
    "<h1 style=\"font-size:17px\">Kestrune</h1><p>A page of a few lines, drawn by the same stack "
    "as the program.</p></body></html>";

int main(int argc, char** argv) {
  g_set_prgname("kestrune");
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Kestrune");
  gtk_window_set_default_size(GTK_WINDOW(window), 1040, 720);
  GtkWidget* view = webkit_web_view_new();
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
