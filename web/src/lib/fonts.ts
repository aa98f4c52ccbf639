// The fonts style sheet is linked for print, so that the first paint never waits for the fonts
// service; once it has arrived it applies to the screen. The switch is made here because the
// page's content security policy lets no inline event handler run.
export function showFontsWhenLoaded(link: HTMLLinkElement | null): void {
  if (!link) return;
  const show = () => {
    link.media = "all";
  };
  // A style sheet that arrived before this script ran has its sheet already.
  if (link.sheet) show();
  else link.addEventListener("load", show, { once: true });
}
