import { describe, test, expect } from 'vitest';
import { toHtml, toMd, stripMarks } from './prompt-markdown.js';

function area(html) {
  const el = document.createElement('div');
  el.innerHTML = html;
  return el;
}
const roundTrip = (text) => toMd(area(toHtml(text)));

describe('toHtml', () => {
  test('heading, nested bulleted list and a plain block', () => {
    const el = area(toHtml('## a\n- x\n  - y\nb'));
    expect(el.children[0].tagName).toBe('H2');
    expect(el.children[0].textContent).toBe('a');
    const ul = el.children[1];
    expect(ul.tagName).toBe('UL');
    const item = ul.querySelector(':scope > li');
    expect(item.firstChild.nodeValue).toBe('x');
    expect(item.querySelector(':scope > ul > li').textContent).toBe('y');
    expect(el.children[2].outerHTML).toBe('<div>b</div>');
  });

  test.each([
    ['**b** *i* ~~s~~', '<div><strong>b</strong> <em>i</em> <s>s</s></div>'],
    ['a ** b', '<div>a ** b</div>'],
    ['****', '<div>****</div>'],
    ['#nospace', '<div>#nospace</div>'],
    ['#### four', '<div>#### four</div>'],
    [' ---- ', '<hr>'],
    ['', '<div><br></div>'],
    ['1. a\n2. b', '<ol><li>a</li><li>b</li></ol>'],
    ['3) a', '<ol start="3"><li>a</li></ol>'],
    ['- a\n1. b', '<ul><li>a</li></ul><ol><li>b</li></ol>'],
    ['- a\n\t- b\n- c', '<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul>'],
  ])('%j → %s', (text, html) => {
    expect(toHtml(text)).toBe(html);
  });

  test('board text never becomes markup', () => {
    const html = toHtml('<img src=x onerror=alert(1)> & <b>x</b>\n## <script>');
    const el = area(html);
    expect(el.querySelector('img, script, b')).toBeNull();
    expect(el.textContent).toBe('<img src=x onerror=alert(1)> & <b>x</b><script>');
  });
});

describe('toMd', () => {
  test.each([
    '## a\n- x\n  - y\nb',
    '# t\n### s\n---\nplain **bold** and *it* ~~gone~~',
    'a\n\nb',
    '1. one\n2. two\n   - under',
    '- a\n  - b\n    - c\n- d',
  ])('round trip %j', (text) => {
    const expected = text.replace('   - under', '  - under');
    expect(roundTrip(text)).toBe(expected);
  });

  test('what the browser leaves behind while editing reads back as lines', () => {
    expect(toMd(area('first<div>second</div><div><b>bo</b><i>it</i><strike>st</strike></div><div><br></div><div>x<br></div>')))
      .toBe('first\nsecond\n**bo***it*~~st~~\n\nx');
    // a list nested directly in a list (what indenting a list item makes)
    expect(toMd(area('<ul><li>a</li><ul><li>b</li></ul></ul>'))).toBe('- a\n  - b');
    // numbering follows the start attribute; depth stops at 6 levels
    expect(toMd(area('<ol start="4"><li>d</li><li>e</li></ol>'))).toBe('4. d\n5. e');
    let deep = 'z';
    for (let i = 7; i >= 0; i--) deep = '<ul><li>l' + i + deep + '</li></ul>';
    const lines = toMd(area(deep)).split('\n');
    expect(lines.at(-1)).toBe(' '.repeat(10) + '- l7z');
    expect(lines.at(-2)).toBe(' '.repeat(10) + '- l6');
    // blocks inside a block, blank text nodes between blocks
    expect(toMd(area('<div><h1>h</h1><div>c</div></div>\n  \n<hr>'))).toBe('# h\nc\n---');
  });
});

test('stripMarks keeps the words and drops headings, list markers and inline marks', () => {
  expect(stripMarks('## Title\n- **bold** item\n  1. *it* ~~x~~\nplain')).toBe('Title\nbold item\nit x\nplain');
});
