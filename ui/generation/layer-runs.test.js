import { describe, test, expect, beforeAll, afterAll, beforeEach } from 'vitest';
import { startFakeServices } from '../../e2e/fake-services/server.mjs';
import './services.js';
import '../runtime/runtime-errors.js';
import '../nodes/text-flow.js';
import './task-graph.js';
import './client.js';
import './language-model.js';
import './layer-runs.js';
import '../storage/service-api.js';

const L = () => globalThis.QLMLayerRuns;
const api = (name, payload) => globalThis.QLMServiceApi.api(name, payload);
let fake;
let cfg;
const IMG = 'https://img.test/cat.png';

beforeAll(async () => {
  fake = await startFakeServices({
    services: [
      { prefix: '/a', key: 'sk-a' },
      { prefix: '/b', key: 'sk-a' },
      { prefix: '/hdr', key: 'sk-h', auth: { type: 'header', headerName: 'x-api-key' } },
    ],
  });
  globalThis.QLMGenerationClient.configure({ readConfig: () => cfg, pluginServices: () => [], generationHooks: () => [] });
  globalThis.QLMConfigModel = { readConfig: () => cfg };
});
afterAll(async () => { delete globalThis.QLMConfigModel; await fake.close(); });
beforeEach(() => {
  fake.reset();
  cfg = { providers: [{ id: 'p1', name: 'S', baseUrl: fake.base('/a'), fallbacks: [fake.base('/b')], keys: [{ id: 'k1', value: 'sk-a' }], models: [] }] };
});

const layerPayload = (extra = {}) => ({
  model: 'doubao-seedream-5-0-pro-260628', providerId: 'p1', keyGroupId: 'k1', sizeParam: '1K', prompt: '将图片进行精确图层分离：主体。', image: IMG, ...extra,
});

describe('the decomposition request', () => {
  test('sends the layer body to the first address and answers the layers bottom first', async () => {
    const items = await L().decomposeLayers(layerPayload({ sizeParam: 'weird' }));
    const [req] = fake.generationRequests();
    expect(req.path).toBe('/a/images/generations');
    expect(req.headers.authorization).toBe('Bearer sk-a');
    expect(req.body).toEqual({
      model: 'doubao-seedream-5-0-pro-260628', prompt: '将图片进行精确图层分离：主体。', image: IMG, n: 1, size: '1K',
      response_format: 'url', output_format: 'png', layer_decomposition: true, watermark: false,
    });
    expect(items.map((i) => [i.zIndex, i.name, i.generated])).toEqual([[0, '底层合成图', false], [1, 'layer 1', true], [2, 'layer 2', true]]);
    expect(items[0]).toMatchObject({ ok: true, size: '32x32', width: 32, height: 32, outputFormat: 'png', bbox: { absolute: [0, 0, 32, 32], normalized: [0, 0, 1, 1] } });
  });

  test('a header-authenticated service gets its header; 2K stays 2K', async () => {
    cfg.providers[0] = { ...cfg.providers[0], baseUrl: fake.base('/hdr'), auth: { type: 'header', headerName: 'x-api-key' }, keys: [{ id: 'k1', value: 'sk-h' }] };
    await L().decomposeLayers(layerPayload({ sizeParam: '2K' }));
    const [req] = fake.generationRequests();
    expect([req.headers['x-api-key'], req.headers.authorization, req.body.size]).toEqual(['sk-h', undefined, '2K']);
  });

  test.each([
    ['a file path', { image: 'C:\\cat.png' }, '分层需要一张图片：仅允许公网 URL 或本地图片 Base64'],
    ['an empty prompt', { prompt: '  ' }, '分层说明为空：请至少填写一层（或在提示词节点里写明分层要求）'],
  ])('refused before any request: %s', async (_n, extra, message) => {
    await expect(L().decomposeLayers(layerPayload(extra))).rejects.toMatchObject({ message, qlmType: 'param' });
    expect(fake.requests()).toHaveLength(0);
  });

  test.each([
    ['only Base64', { status: 200, body: { data: [{ b64_json: 'AAAA', z_index: 0 }] } }, '上游返回了 Base64，而不是 URL；已拒绝保存', 'param'],
    ['no address at all', { status: 200, body: { data: [{ url: 'ftp://x' }] } }, '上游未返回有效图层 URL；已拒绝保存', 'param'],
    ['the size refusal', { status: 400, body: { error: 'WIDTHxHEIGHT size is not supported' } }, '分层只支持 1K / 2K 档位，不支持自定义尺寸', 'param'],
    ['sensitive content', { status: 400, body: { error: { code: 'InputImageSensitiveContentDetected' } } }, '图片被判定为敏感内容，未生成图层（未计费）；可更换图片后重试', 'param'],
    ['not decomposable', { status: 422, body: { message: 'The image could not be processed for layer decomposition.' } }, '这张图片无法被分层处理；请换一张内容更清晰的图片，或改用本地图片上传（Base64）', 'param'],
    ['a server failure (no fallback is tried)', { status: 503, body: 'not json' }, '分层请求失败', 'server'],
  ])('answer %s', async (_n, reply, message, qlmType) => {
    fake.script('/a/images/generations', reply);
    await expect(L().decomposeLayers(layerPayload())).rejects.toMatchObject({ message, qlmType });
    expect(fake.generationRequests()).toHaveLength(1);
  });

  test('through the service API a failure is one item with the user text', async () => {
    fake.script('/a/images/generations', { status: 400, body: { error: 'WIDTHxHEIGHT size is not supported' } });
    expect(await api('decomposeLayers', layerPayload())).toEqual([{ ok: false, error: '分层只支持 1K / 2K 档位，不支持自定义尺寸', errorType: 'param' }]);
    const items = await api('decomposeLayers', layerPayload());
    expect(items.map((i) => i.zIndex)).toEqual([0, 1, 2]);
  });

  test('the caller\'s cancel while the service holds the request', async () => {
    fake.hold('/a/images/generations');
    const ctrl = new AbortController();
    const run = L().decomposeLayers(layerPayload({ signal: ctrl.signal, softTimeout: true }));
    await fake.waitFor(() => fake.heldCount() === 1);
    ctrl.abort();
    await expect(run).rejects.toMatchObject({ message: '生成已取消', qlmType: 'cancel' });
  });
});

describe('layer helpers', () => {
  test('the prompt: named rows, rounded boxes, prefix and suffix', () => {
    const layers = [{ name: ' 背景 ', bbox: null }, { name: '', bbox: [1, 2, 3, 4] }, { name: '文字', bbox: [10.4, 20.6, 30, 40] }, { name: '坏框', bbox: [1, 2, 3] }];
    expect(L().buildLayerPrompt(layers)).toBe('将图片进行精确图层分离：背景，文字 <bbox>10 21 30 40</bbox>，坏框。');
    expect(L().buildLayerPrompt([{ name: '  ' }])).toBe('');
  });

  test.each([
    ['1K', '1K', 0.15], ['2K', '2K', 0.3], ['2k', '2K', 0.3], ['4K', '1K', 0.15], [undefined, '1K', 0.15],
  ])('tier %j → %s at %s', (tier, size, price) => {
    expect(L().layerSizeParam(tier)).toBe(size);
    expect(L().layerPriceOf(tier)).toBe(price);
  });

  test('the estimate: built-in model with its price, any other model without', () => {
    const three = [{ name: 'a' }, { name: 'b' }, { name: 'c' }, { name: '' }];
    expect(L().layerEstimateText('Doubao-Seedream-5-0-Pro-260628', three, '1K')).toBe('预计 4 张 × ¥0.15 ≈ ¥0.60（含 1 张底层合成图；按实际返回张数结算）');
    expect(L().layerEstimateText('doubao-seedream-5-0-pro-260628', three, '2K')).toBe('预计 4 张 × ¥0.30 ≈ ¥1.20（含 1 张底层合成图；按实际返回张数结算）');
    expect(L().layerEstimateText('other', three, '1K')).toBe('预计 4 张（含 1 张底层合成图）；该模型的单价以服务商为准，未实测');
  });

  test('inputs: wired images (disabled skipped) in canvas order, through a prompt node too; the first task\'s text', () => {
    const nodes = [
      { id: 'r2', type: 'ref', x: 200, y: 0, data: { url: 'https://h/2.png', name: '2' } },
      { id: 'r1', type: 'ref', x: 0, y: 0, data: { data: 'data:image/png;base64,AAAA', name: '1' } },
      { id: 'r3', type: 'ref', x: 100, y: 0, data: { url: 'https://h/3.png', enabled: false } },
      { id: 'r4', type: 'ref', x: 50, y: 500, data: { url: 'https://h/4.png', name: '4' } },
      { id: 'p', type: 'prompt', x: 0, y: 300, data: { text: '  拆成三层 ' } },
      { id: 'L', type: 'layer', x: 600, y: 0, data: {} },
    ];
    const edges = [
      { id: 'e1', from: 'r2', to: 'L' }, { id: 'e2', from: 'r1', to: 'L' }, { id: 'e3', from: 'r3', to: 'L' },
      { id: 'e4', from: 'r4', to: 'p' }, { id: 'e5', from: 'p', to: 'L' },
    ];
    const inputs = L().layerInputsOf(nodes.find((n) => n.id === 'L'), nodes, edges);
    expect(inputs.refs.map((r) => r.name)).toEqual(['1', '4', '2']);
    expect(inputs.refCount).toBe(3);
    expect(inputs.text).toBe('拆成三层');
    expect(L().layerImageValue(inputs)).toBe('https://h/4.png');
    expect(L().layerImageValue({ refs: [{ type: 'data', value: 'data:image/png;base64,AAAA' }] })).toBe('data:image/png;base64,AAAA');
    expect(L().layerImageValue({ refs: [] })).toBe('');
  });

  test('the layer model pool starts with the built-in model', () => {
    expect(L().layerModelPool({ layerModels: [{ name: 'x-layer' }] }).map((m) => m.name)).toEqual(['doubao-seedream-5-0-pro-260628', 'x-layer']);
  });
});
