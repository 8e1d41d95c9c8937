// Page side, self-contained (handed to the page as it is): the largest
// difference of one colour channel between two PNG screenshots given as
// base64, [a, b] (255 when their sizes differ).
//   await page.evaluate(pixelsApartInPage, [a, b]);                                  // Chromium
//   await app.eval(`(${pixelsApartInPage})(${JSON.stringify([a, b])})`);             // the desktop engine
export async function pixelsApartInPage([a, b]) {
  const data = async (src) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + src;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    c.getContext('2d').drawImage(img, 0, 0);
    return c.getContext('2d').getImageData(0, 0, img.width, img.height);
  };
  const x = await data(a);
  const y = await data(b);
  if (x.width !== y.width || x.height !== y.height) return 255;
  let max = 0;
  for (let i = 0; i < x.data.length; i++) max = Math.max(max, Math.abs(x.data[i] - y.data[i]));
  return max;
}
